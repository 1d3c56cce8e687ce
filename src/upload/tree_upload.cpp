/*
 * Sends a local folder through any UploadSink. upload_tree first walks the folder on the runtime's
 * blocking pool, using the sink's walk rule. It refuses the whole set if the walk fails or any
 * name is invalid. Otherwise send_set asks the sink to begin, then visits the entries in order:
 * folders go through sink.folder, and each file is framed by begin_file and complete on one shared
 * ProgressReporter. sink.end runs after send_set returns, whether or not it succeeded, and the
 * caller gets send_set's status.
 */
#include "upload/tree_upload.hpp"

#include "base/runtime.hpp"
#include "base/text.hpp"

#include <utility>

namespace kestrum::upload {

namespace {

    [[nodiscard]] asio::awaitable<UploadStatus> send_set(
        UploadSink& sink, prepare::UploadSet const& set, ProgressReporter& release)
    {
        // A failed begin returns before release.start, so a session that never opened sends no
        // progress event at all.
        if (auto begun = co_await sink.begin(); !begun)
            co_return begun;
        release.start();
        for (std::size_t index = 0; index < set.entries.size(); ++index) {
            auto const& entry = set.entries[index];
            if (entry.kind == prepare::UploadEntry::Kind::Folder) {
                if (auto made = co_await sink.folder(entry); !made)
                    co_return made;
                continue;
            }
            release.begin_file(entry.size);
            auto sent = co_await sink.file(set, index, release);
            if (!sent)
                co_return std::unexpected(std::move(sent.error()));
            release.complete(*sent);
        }
        release.finish();
        co_return UploadStatus {};
    }

}

asio::awaitable<UploadStatus> upload_tree(
    UploadSink& sink, Context const& context, std::filesystem::path local_dir, std::string label)
{
    auto rule = sink.walk_rule();
    auto set = co_await context.runtime->blocking([&] { return prepare::walk_upload_set(local_dir, rule); });
    if (!set)
        co_return std::unexpected(sink.walk_failed(set.error()));
    // Every name is checked before the first byte goes out, so that a folder is stored whole
    // or not at all.
    if (set->invalid_name)
        co_return std::unexpected(UploadError { std::string(kInvalidFileName), text::path_text(*set->invalid_name) });

    // The reporter is made only after the checks above, so a refused folder emits nothing; its
    // starting total is the walked set's counted size.
    ProgressReporter release(context.app, std::move(label), set->total, sink.after_file());
    auto sent = co_await send_set(sink, *set, release);
    co_await sink.end();
    co_return sent;
}

}
