#pragma once

// The tree upload: one local folder sent through a transport, written once for every
// transport. The engine walks the upload set, refuses a folder that cannot be sent whole
// before anything is sent, and reports the release's progress; a sink does what only its
// transport knows (FTP: folders and stores on one session; HTTP: one request per file).
// A new way to upload is a new sink and a row of the command table.

#include "base/context.hpp"
#include "prepare/upload_set.hpp"
#include "upload/progress_reporter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum::upload {

// A failed upload: the phrase is the text shown, the cause is kept beneath it (FTP writes it
// to standard error; the HTTP upload has none).
struct UploadError {
    std::string phrase;
    std::string cause;
};

using UploadStatus = std::expected<void, UploadError>;

// The phrase of a folder holding a name that is not valid text; the cause is its path.
inline constexpr std::string_view kInvalidFileName = "Invalid file name";

class UploadSink {
public:
    virtual ~UploadSink() = default;

    // How this transport walks the folder, and how it words a failed walk.
    virtual prepare::UploadWalk walk_rule() const = 0;
    virtual UploadError walk_failed(prepare::WalkFailure const& failure) const = 0;
    // When a file is done, whether its event is throttled or always sent.
    virtual AfterFile after_file() const = 0;

    // Once the set is known to be sendable, before the first event.
    virtual boost::asio::awaitable<UploadStatus> begin() = 0;
    // A folder of the set, in its turn.
    virtual boost::asio::awaitable<UploadStatus> folder(prepare::UploadEntry const& entry) = 0;
    // The file `set.entries[index]`, in its turn; its steps go to `release`. Answers the
    // bytes really sent.
    virtual boost::asio::awaitable<std::expected<std::uint64_t, UploadError>> file(
        prepare::UploadSet const& set, std::size_t index, ProgressReporter& release)
        = 0;
    // After the last entry or the first failure: waits for whatever the sink still runs.
    virtual boost::asio::awaitable<void> end() = 0;
};

// Sends the contents of `local_dir` through the sink, with the release's events under
// `label`: the walk on the context's pool, the events to its app. The first failure ends it.
[[nodiscard]] boost::asio::awaitable<UploadStatus> upload_tree(
    UploadSink& sink, Context const& context, std::filesystem::path local_dir, std::string label);

}
