/*
 * Feeds a request body to curl's read callback from a list of pieces. Text pieces are copied
 * straight out. File pieces are read one stretch at a time by a job on the blocking pool, and its
 * result is queued back on the engine's strand. on_read takes queued stretches and asks fetch_more
 * for more. When nothing is queued it pauses the transfer, and the fetch's completion calls resume
 * to continue it. All of this state lives in the Operation's BodyStream and is touched only on the
 * strand.
 */
#include "http/body_stream.hpp"

#include "base/runtime.hpp"
#include "http/operation.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

namespace kestrum::http {

namespace {

    // File stretches kept read ahead of the sender.
    constexpr std::size_t kReadAhead = 4;

    // Runs on the strand: continues a transfer that waited for file data.
    void resume(Operation& op)
    {
        // Only a transfer that on_read paused is continued; a finished operation is left alone.
        if (op.finished || !op.body.paused)
            return;
        op.body.paused = false;
        op.engine.unpause(op.easy);
    }

}

Result<std::shared_ptr<BodyFile>> BodyFile::open(std::filesystem::path const& path)
{
    auto file = open_regular_file(path);
    if (!file)
        return fail(file.error().directory ? errno_text(EISDIR) : file.error().text());
    return std::shared_ptr<BodyFile>(new BodyFile(std::move(file->fd), file->size));
}

// Copies into curl's buffer of size*count bytes until it is full or the pieces run out; returning
// 0 once every piece is consumed tells curl the body has ended.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto& op = *static_cast<Operation*>(user);
    auto& body = op.body;
    std::size_t room = size * count;
    std::size_t filled = 0;
    while (filled < room && body.piece < body.pieces.size()) {
        auto& piece = body.pieces[body.piece];
        if (auto const* text = std::get_if<std::string>(&piece)) {
            std::size_t n = std::min<std::size_t>(room - filled, text->size() - body.piece_offset);
            std::memcpy(buffer + filled, text->data() + body.piece_offset, n);
            filled += n;
            body.piece_offset += n;
            if (body.piece_offset == text->size()) {
                ++body.piece;
                body.piece_offset = 0;
            }
            continue;
        }
        auto const& span = std::get<FileSpan>(piece);
        // All bytes of this file piece are sent, so the read-ahead state is reset: `fetched` and
        // `chunks` count from the start of the current file piece, and the next fetch starts on
        // the following file piece.
        if (body.piece_offset == span.length) {
            ++body.piece;
            body.piece_offset = 0;
            body.chunks.clear();
            body.chunk_pos = 0;
            body.fetched = 0;
            fetch_more(op.shared_from_this());
            continue;
        }
        if (body.read_failed)
            return CURL_READFUNC_ABORT;
        // Nothing has been read ahead yet. Bytes already copied are returned now; if there are
        // none, the transfer pauses and the fetch's completion resumes it. Example: with 16384
        // bytes of room, a 10-byte text piece is copied, then an empty queue returns 10 instead of
        // pausing.
        if (body.chunks.empty()) {
            fetch_more(op.shared_from_this());
            if (filled > 0)
                break;
            body.paused = true;
            return CURL_READFUNC_PAUSE;
        }
        auto& chunk = body.chunks.front();
        // The copy is bounded both by the room left in curl's buffer and by what remains of the
        // front stretch.
        std::size_t n = std::min(room - filled, chunk.size() - body.chunk_pos);
        std::memcpy(buffer + filled, chunk.data() + body.chunk_pos, n);
        filled += n;
        body.chunk_pos += n;
        body.piece_offset += n;
        if (body.chunk_pos == chunk.size()) {
            // The emptied stretch's buffer goes to spare, so its capacity is reused by a later
            // read.
            body.spare.push_back(std::move(chunk));
            body.chunks.pop_front();
            body.chunk_pos = 0;
            fetch_more(op.shared_from_this());
        }
    }
    return filled;
}

// Starts at most one read at a time. It finds the first file piece at or after the current one,
// and stops if kReadAhead stretches are already queued or that piece is fully fetched. Otherwise
// it reads the next stretch at offset `fetched`. Example: a 600 KiB piece is read as 256, 256 and
// 88 KiB.
void fetch_more(std::shared_ptr<Operation> const& op)
{
    auto& body = op->body;
    if (op->finished || body.fetching || body.read_failed)
        return;
    std::size_t index = body.piece;
    while (index < body.pieces.size() && !std::holds_alternative<FileSpan>(body.pieces[index]))
        ++index;
    if (index >= body.pieces.size())
        return;
    auto const* span = &std::get<FileSpan>(body.pieces[index]);
    if (body.chunks.size() >= kReadAhead || body.fetched >= span->length)
        return;
    // Set until the result is back on the strand, so no second read of the same piece overlaps
    // this one.
    body.fetching = true;
    auto file = span->file;
    std::uint64_t offset = body.fetched;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, span->length - offset));
    std::string buffer;
    if (!body.spare.empty()) {
        buffer = std::move(body.spare.back());
        body.spare.pop_back();
    }
    // Runs on the blocking pool; the result goes back to the strand.
    runtime::post_blocking([op, file, offset, want, chunk = std::move(buffer)]() mutable {
        chunk.resize(want);
        auto got = read_fully_at(file->fd(), std::as_writable_bytes(std::span(chunk)), offset);
        // A file that shrank or cannot be read ends the exchange as a send failure.
        bool failed = !got || *got < want;
        op->engine.post([op, chunk = std::move(chunk), failed, want]() mutable {
            // A finished operation drops the result and starts no further reads.
            if (op->finished)
                return;
            auto& body = op->body;
            body.fetching = false;
            if (failed)
                body.read_failed = true;
            else {
                body.chunks.push_back(std::move(chunk));
                body.fetched += want;
            }
            // Chains the next read, then continues a transfer that was waiting. After a failure,
            // on_read aborts the transfer when it reaches the file piece.
            fetch_more(op);
            resume(*op);
        });
    });
}

}
