#pragma once

// Streaming a request body to curl: text pieces as they are, file pieces read a stretch at a
// time on the blocking pool ahead of the sender, so a large file is never held in memory.

#include "http/http.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::http {

struct Operation;

// One stretch of a file piece, and curl's upload buffer.
inline constexpr std::size_t kFileChunk = 256 << 10;

// Where the sender stands in a body sent in pieces.
struct BodyStream {
    std::vector<BodyPiece> pieces;
    std::size_t piece = 0;
    std::uint64_t piece_offset = 0;
    // File stretches read ahead of the sender for the current file piece.
    std::deque<std::string> chunks;
    // Buffers already sent, used again for the next reads so that a long file costs the same
    // few allocations as a short one.
    std::vector<std::string> spare;
    std::size_t chunk_pos = 0;
    std::uint64_t fetched = 0;
    bool fetching = false;
    bool paused = false;
    bool read_failed = false;
};

// curl's read callback; `user` is the Operation. Fills curl's buffer from the body pieces; when
// no file stretch is ready yet the transfer pauses until one is.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user);

// Keeps a few stretches of the next file piece read ahead of the sender. Runs on the
// engine's strand.
void fetch_more(std::shared_ptr<Operation> const& op);

}
