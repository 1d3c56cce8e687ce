/*
 * Implements the device's info and upload services on top of the HTTP client. A single file goes
 * out as a multipart POST whose body is a header string, a span of the open file and a trailer
 * string, so the file is streamed rather than loaded. A folder upload first lists and sizes its
 * files on the blocking pool, then sends them one at a time, reporting progress after each. A ZIP
 * upload unpacks into a temporary folder, uploads that folder and then removes it. Each public
 * entry point asks the device to sync its catalog after a successful upload, and only logs a
 * failed sync.
 */
#include "http/http_upload.hpp"

#include "base/fd.hpp"
#include "base/folder_walk.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/tempdir.hpp"
#include "base/text.hpp"
#include "prepare/file_names.hpp"
#include "zip/unpack.hpp"
#include "zip/zip.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <span>

namespace kestrum {

namespace fs = std::filesystem;

namespace {

    std::string random_boundary()
    {
        // One generator per thread, seeded once, so threads never share its state.
        thread_local std::mt19937_64 rng { std::random_device {}() };
        char buf[80];
        // Four 64-bit values as 16 hex digits each, joined by '-': 4 × 16 + 3 = 67 characters,
        // which fits the 80-byte buffer with its terminator.
        std::snprintf(buf, sizeof buf, "%016llx-%016llx-%016llx-%016llx", static_cast<unsigned long long>(rng()),
            static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()),
            static_cast<unsigned long long>(rng()));
        return buf;
    }

    std::string part_header(std::string const& boundary, std::string_view name)
    {
        // A part header for a plain text field: the boundary line, the disposition naming the
        // field, and the blank line that ends the headers.
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
    }

    void write_sync_failure(std::string_view context, std::string const& error)
    {
        // A failed sync does not fail the upload; it is only recorded as a diagnostic.
        log::diagnostic("catalog sync after " + std::string(context) + " upload: " + error);
    }

    bool is_directory(fs::path const& path)
    {
        std::error_code ec;
        // The error_code overload turns an unreadable path into false instead of an exception.
        return fs::is_directory(path, ec);
    }

}

namespace http_upload {

    std::string upload_file_name(fs::path const& path)
    {
        std::string name = path.filename().string();
        // An empty name, a dot entry or a name that is not valid UTF-8 is sent as "file".
        if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name))
            return "file";
        std::string out;
        for (char c : name) {
            // A raw line break would end the part's header line and let a file name (one
            // from an archive, say) add headers of its own, so CR and LF travel as the
            // HTML form encoding writes them.
            if (c == '\r')
                out += "%0D";
            else if (c == '\n')
                out += "%0A";
            else {
                // Escaping keeps the name inside the quoted filename parameter; for example a"b\c
                // becomes a\"b\\c.
                if (c == '\\' || c == '"')
                    out += '\\';
                out += c;
            }
        }
        return out;
    }

    asio::awaitable<Result<std::string>> upload_single_file(Context const& context, std::string host,
        std::uint16_t port, bool use_https, std::string code, fs::path local_path, std::string artist,
        std::string album, bool is_audio)
    {
        // The URL is taken from the endpoint that plain_endpoint derives from the port and the
        // scheme, with /api/upload appended.
        std::string url = base_url(plain_endpoint(port, use_https), host) + "/api/upload";
        std::string file_name = upload_file_name(local_path);
        // The file is opened and measured now, so that a file that cannot be read fails
        // with the system's text before anything is sent; its bytes are read while sending.
        auto file = co_await context.runtime->blocking([&] { return http::BodyFile::open(local_path); });
        if (!file)
            co_return fail(std::move(file.error()));
        auto client = build_upload_client(use_https, context);
        if (!client)
            co_return fail(std::move(client.error()));

        std::string boundary = random_boundary();
        std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\""
            + file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        // The trailer closes the file part with CRLF, adds the artist, album and isAudio fields,
        // and ends with the closing boundary "--boundary--".
        std::string tail = "\r\n" + part_header(boundary, "artist") + artist + "\r\n" + part_header(boundary, "album")
            + album + "\r\n" + part_header(boundary, "isAudio") + (is_audio ? "true" : "false") + "\r\n--" + boundary
            + "--\r\n";

        http::Request request;
        request.method = "POST";
        request.url = std::move(url);
        // The transfer code travels as a header, which send() keeps to the device's own host.
        request.headers.emplace_back(std::string(kCodeHeader), *code_header_value(code, CodeRule::Always));
        request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        // The size is read before the file pointer is moved into the body, because the move would
        // leave *file empty.
        std::uint64_t size = (*file)->size();
        // The body order is the multipart order: file part header, the file's bytes, then the
        // trailer with the text fields.
        request.body = std::vector<http::BodyPiece> {
            std::move(head),
            http::FileSpan { std::move(*file), size },
            std::move(tail),
        };
        auto sent = co_await send_to_device(*client, host, std::move(request));
        auto reply = require_success(std::move(sent), "Upload error");
        if (!reply)
            co_return fail(std::move(reply.error()));
        auto value = decode_body<json::Value>(*reply);
        if (!value)
            co_return fail(std::move(value.error()));
        // The reply is read as a generic value: only the boolean true in success accepts.
        json::Value const* success = value->object() ? value->find("success") : nullptr;
        bool accepted = success && std::holds_alternative<bool>(success->data) && std::get<bool>(success->data);
        if (accepted) {
            json::Value const* message = value->find("message");
            // Without a string message the fixed text "File uploaded" is answered.
            co_return message && message->string() ? *message->string() : std::string("File uploaded");
        }
        json::Value const* error = value->object() ? value->find("error") : nullptr;
        // A rejection answers the device's error string when one is given, else "Upload rejected".
        co_return fail(error && error->string() ? *error->string() : std::string("Upload rejected"));
    }

    Result<std::vector<fs::path>> collect_files(fs::path const& folder)
    {
        std::vector<fs::path> files;
        // The folder pushed last is listed next, as on a stack.
        FolderWalk<> walk(WalkOrder::DepthFirst, folder);
        std::error_code ec;
        while (!walk.done()) {
            auto dir = walk.next();
            fs::directory_iterator it(dir.path, ec);
            if (ec)
                return fail(ec.message());
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec)
                    return fail(ec.message());
                fs::path const& path = it->path();
                std::string name = path.filename().string();
                // A name that begins with '.' and is valid UTF-8 is passed over, whether it is a
                // file or a folder.
                if (!name.empty() && name.front() == '.' && text::is_valid_utf8(name))
                    continue;
                std::error_code type_ec;
                // Regular files are collected; folders are handed to the walk to be listed later,
                // and anything else is ignored.
                if (names_regular_file(path))
                    files.push_back(path);
                else if (fs::is_directory(path, type_ec))
                    walk.enter(path);
            }
            // increment(ec) can fail on the last step, which ends the loop before the check inside
            // it runs.
            if (ec)
                return fail(ec.message());
        }
        return files;
    }

    std::vector<fs::path> filter_upload_files(std::vector<fs::path> const& paths)
    {
        std::vector<fs::path> out;
        for (auto const& p : paths)
            if (prepare::is_upload_file(p))
                out.push_back(p);
        return out;
    }

    std::uint64_t total_file_size(std::vector<fs::path> const& paths)
    {
        std::uint64_t total = 0;
        for (auto const& p : paths) {
            std::error_code ec;
            auto size = fs::file_size(p, ec);
            // A size that cannot be read adds nothing, so the total is a lower bound.
            if (!ec)
                total += size;
        }
        return total;
    }

    std::vector<std::string> path_parts(fs::path const& relative)
    {
        std::vector<std::string> parts;
        for (auto const& component : relative) {
            std::string piece = component.string();
            // Root separators, dot entries, empty pieces and pieces that are not valid UTF-8 are
            // dropped.
            if (piece.empty() || piece == "." || piece == "/" || !text::is_valid_utf8(piece))
                continue;
            parts.push_back(std::move(piece));
        }
        return parts;
    }

    std::pair<std::string, std::string> artist_album_for_file(
        fs::path const& folder, fs::path const& file, std::string const& remote_base)
    {
        fs::path relative = file.lexically_relative(folder);
        // lexically_relative yields an empty path when no relative path can be formed; the whole
        // file path is then used.
        if (relative.empty())
            relative = file;
        auto parts = path_parts(relative);
        std::string album;
        // Folder /m with file /m/Rock/x/a.mp3 gives parts Rock, x, a.mp3, so the album is Rock;
        // file /m/a.mp3 gives one part, so the album is the remote base.
        if (parts.size() >= 2)
            album = parts.front();
        else if (parts.size() == 1)
            album = remote_base;
        else
            album = "Unknown";
        // The artist is always the remote base.
        return { remote_base, album };
    }

    asio::awaitable<Status> upload_directory(Context const& context, std::string host, std::uint16_t port,
        bool use_https, std::string code, fs::path folder, std::string remote_base)
    {
        auto const& app = context.app;
        struct Listing {
            std::vector<fs::path> files;
            std::uint64_t total = 0;
        };
        // The walk and the sizes are blocking work.
        auto listed = co_await context.runtime->blocking([&]() -> Result<Listing> {
            auto collected = collect_files(folder);
            if (!collected)
                return fail(std::move(collected.error()));
            Listing listing { filter_upload_files(*collected), 0 };
            listing.total = total_file_size(listing.files);
            return listing;
        });
        if (!listed)
            co_return fail(std::move(listed.error()));
        auto const& files = listed->files;
        std::uint64_t total = listed->total;
        std::uint64_t sent = 0;
        std::string const& label = remote_base;
        // With N files there are N + 2 progress events: 0 at the start, one after each file, and
        // total at the end.
        emit_progress(app, label, 0, total);
        for (auto const& file : files) {
            auto [artist, album] = artist_album_for_file(folder, file, remote_base);
            bool audio = prepare::is_audio_file(file);
            std::error_code ec;
            // The size is read again here, so the running count can differ from the listing's
            // total if files change in between.
            auto size = fs::file_size(file, ec);
            if (ec)
                co_return fail(ec.message());
            auto uploaded
                = co_await upload_single_file(context, host, port, use_https, code, file, artist, album, audio);
            // The first file that fails stops the folder; files already sent stay on the device.
            if (!uploaded)
                co_return fail(std::move(uploaded.error()));
            sent += size;
            emit_progress(app, label, sent, total);
        }
        // The closing event always reports total of total, whatever the running count reached.
        emit_progress(app, label, total, total);
        co_return Status {};
    }

    std::string zip_label(fs::path const& archive) { return prepare::archive_stem(archive).value_or("archive"); }

    bool is_hidden_entry(std::string name) { return zip::is_hidden_name(std::move(name)); }

    // Entries whose names fall into the two escape cases fail the unpack with these texts; "Create
    // parent: " begins the error for a parent folder that cannot be made.
    Status extract_zip_http(fs::path const& archive_path, fs::path const& destination)
    {
        // Mac resource forks, .DS_Store and every other hidden name never reach the device.
        static constexpr zip::UnpackOptions options {
            .hidden = zip::HiddenEntries::Skip,
            .texts = {
                .traversal = "ZIP path traversal not allowed",
                .escape = "ZIP path escapes destination",
                .create_parent = "Create parent: ",
            },
        };
        return zip::unpack(archive_path, destination, options);
    }

}

asio::awaitable<Result<DeviceInfoResponse>> get_device_info(
    Context context, std::string host, std::uint16_t port, bool use_https)
{
    Endpoint endpoint = plain_endpoint(port, use_https);
    http::Request request;
    // A plain GET of /api/info whose body decodes as DeviceInfoResponse.
    request.url = base_url(endpoint, host) + "/api/info";
    auto client = build_upload_client(use_https, context);
    if (!client)
        co_return fail(std::move(client.error()));
    auto sent = co_await send_to_device(*client, host, std::move(request));
    auto reply = require_success(std::move(sent), "Device info error");
    if (!reply)
        co_return fail(std::move(reply.error()));
    co_return decode_body<DeviceInfoResponse>(*reply);
}

asio::awaitable<Result<std::string>> upload_file_http(Context context, std::string host, std::uint16_t port,
    bool use_https, std::string transfer_code, std::string local_path, std::string artist, std::string album,
    bool is_audio)
{
    // The check runs before any connection, so a missing path fails at once with a fixed text.
    if (!names_regular_file(local_path))
        co_return fail("Path is not a file");
    auto uploaded = co_await http_upload::upload_single_file(
        context, host, port, use_https, transfer_code, local_path, std::move(artist), std::move(album), is_audio);
    if (!uploaded)
        co_return fail(std::move(uploaded.error()));
    // The sync runs only after the file was accepted, and its failure is logged but still answers
    // success.
    auto synced = co_await sync_catalog(context, host, port, use_https, transfer_code);
    if (!synced)
        write_sync_failure("file", synced.error());
    co_return std::string("Upload successful");
}

asio::awaitable<Result<std::string>> upload_directory_http(Context context, std::string host, std::uint16_t port,
    bool use_https, std::string transfer_code, std::string local_dir, std::string remote_base)
{
    // A path that is not a directory, or cannot be checked, fails before anything is sent.
    if (!is_directory(local_dir))
        co_return fail("Path is not a directory");
    auto uploaded = co_await http_upload::upload_directory(
        context, host, port, use_https, transfer_code, local_dir, std::move(remote_base));
    if (!uploaded)
        co_return fail(std::move(uploaded.error()));
    auto synced = co_await sync_catalog(context, host, port, use_https, transfer_code);
    if (!synced)
        write_sync_failure("folder", synced.error());
    co_return std::string("Upload successful");
}

asio::awaitable<Result<std::string>> upload_zip_http(Context context, std::string host, std::uint16_t port,
    bool use_https, std::string transfer_code, std::string zip_path)
{
    if (!names_regular_file(zip_path))
        co_return fail("ZIP path is not a file");
    // The label taken from the archive name becomes the remote base, and so the artist of every
    // file.
    std::string label = http_upload::zip_label(zip_path);
    // Creating, filling and removing the temporary folder are blocking work.
    auto temp = co_await context.runtime->blocking([&]() -> Result<TempDir> {
        auto made = TempDir::create();
        if (!made)
            return fail(std::move(made.error()));
        if (auto extracted = http_upload::extract_zip_http(zip_path, made->path()); !extracted)
            return fail(std::move(extracted.error()));
        return made;
    });
    if (!temp)
        co_return fail(std::move(temp.error()));
    auto uploaded
        = co_await http_upload::upload_directory(context, host, port, use_https, transfer_code, temp->path(), label);
    // Moving the TempDir into a local inside the lambda destroys it on the blocking pool, removing
    // the folder there; this happens before the upload result is checked, so the folder is removed
    // whether or not the upload succeeded.
    co_await context.runtime->blocking([&] { TempDir removed = std::move(*temp); });
    if (!uploaded)
        co_return fail(std::move(uploaded.error()));
    auto synced = co_await sync_catalog(context, host, port, use_https, transfer_code);
    if (!synced)
        write_sync_failure("zip", synced.error());
    co_return std::string("Upload successful");
}

}
