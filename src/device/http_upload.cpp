/*
 * Sends local files to the device's HTTP upload service, one multipart POST per file, and reads
 * the device's /api/info. A single file goes straight through upload_single_file. A folder goes to
 * the shared tree-upload engine through HttpSink, which derives each file's artist and album from
 * its place under the folder and posts it. A ZIP is first unpacked into a temporary folder on the
 * runtime's blocking side, then uploaded as a folder. Each public upload command checks its path
 * first and, only after a successful upload, asks the catalog to sync.
 */
#include "device/http_upload.hpp"

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/tempdir.hpp"
#include "base/text.hpp"
#include "prepare/archive_prepare.hpp"
#include "prepare/file_names.hpp"
#include "upload/tree_upload.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <span>

namespace kestrum::device {

namespace fs = std::filesystem;

namespace {

    // Builds the boundary from four 64-bit random draws, each printed as 16 hex digits and joined
    // by dashes: 67 characters, which fit the 80-byte buffer with its terminator. Random text
    // makes it unlikely that the boundary line also appears inside a file's bytes.
    std::string random_boundary()
    {
        thread_local std::mt19937_64 rng { std::random_device {}() };
        char buf[80];
        std::snprintf(buf, sizeof buf, "%016llx-%016llx-%016llx-%016llx", static_cast<unsigned long long>(rng()),
            static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()),
            static_cast<unsigned long long>(rng()));
        return buf;
    }

    // Opens a plain form field with its delimiter line, Content-Disposition header and blank line;
    // the caller appends the value and a CRLF.
    std::string part_header(std::string const& boundary, std::string_view name)
    {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
    }

    // Every HTTP upload ends alike once its files are on the device: the catalog is told to
    // sync, and a failed sync is only written to standard error ("catalog sync after ").
    asio::awaitable<Result<std::string>> sync_after_upload(Context const& context, std::string const& host,
        std::uint16_t port, bool use_https, std::string const& code, std::string_view kind)
    {
        auto synced = co_await sync_catalog(context, host, port, use_https, code);
        if (!synced)
            log::diagnostic("catalog sync after " + std::string(kind) + " upload: " + synced.error());
        // The files are already on the device, so the answer is the same whether or not the sync
        // worked.
        co_return std::string("Upload successful");
    }

    bool is_directory(fs::path const& path)
    {
        std::error_code ec;
        return fs::is_directory(path, ec);
    }

}

// Example: a file named my"song.mp3 is sent as my\"song.mp3, and a line feed inside a name is
// replaced by %0A.
std::string upload_file_name(fs::path const& path)
{
    std::string name = path.filename().string();
    // A path ending in a separator has an empty filename, and the dot names are no file names, so
    // all of these fall back to the fixed name.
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
            // Both are escaped so the name stays inside its quotes: a bare quote would end the
            // parameter early, and a trailing backslash would escape the closing quote.
            if (c == '\\' || c == '"')
                out += '\\';
            out += c;
        }
    }
    return out;
}

asio::awaitable<Result<std::string>> upload_single_file(Context const& context, std::string host, std::uint16_t port,
    bool use_https, std::string code, fs::path local_path, std::string artist, std::string album, bool is_audio)
{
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

    // A fresh boundary for each request; the Content-Type header and every delimiter line in the
    // body must carry the same one.
    std::string boundary = random_boundary();
    // The file part's header ends with a blank line and the file's bytes follow it directly. tail
    // begins with the CRLF that ends those bytes, then adds the artist, album and isAudio fields
    // and the closing delimiter.
    std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name
        + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string tail = "\r\n" + part_header(boundary, "artist") + artist + "\r\n" + part_header(boundary, "album")
        + album + "\r\n" + part_header(boundary, "isAudio") + (is_audio ? "true" : "false") + "\r\n--" + boundary
        + "--\r\n";

    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.emplace_back(std::string(kCodeHeader), *code_header_value(code, CodeRule::Always));
    request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    // The file piece carries the opened file together with the length measured from it, and sits
    // between the two text pieces.
    std::uint64_t size = (*file)->size();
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
    // A reply without a boolean true, such as {"success":"true"} or a value that is not an object,
    // falls through to the rejection path.
    bool accepted = success && std::holds_alternative<bool>(success->data) && std::get<bool>(success->data);
    if (accepted) {
        json::Value const* message = value->find("message");
        co_return message && message->string() ? *message->string() : std::string("File uploaded");
    }
    // The device's own error text is quoted as a failure reply's body is: at most 4 KiB.
    json::Value const* error = value->object() ? value->find("error") : nullptr;
    co_return fail(error && error->string() ? http::quoted_text(*error->string()) : std::string("Upload rejected"));
}

// Splits a relative path into components that can be sent as field values. Example:
// Jazz/Live/a.mp3 gives Jazz, Live and a.mp3; a root and any . components are dropped, while .. is
// kept as it stands.
std::vector<std::string> path_parts(fs::path const& relative)
{
    std::vector<std::string> parts;
    for (auto const& component : relative) {
        std::string piece = component.string();
        if (piece.empty() || piece == "." || piece == "/" || !text::is_valid_utf8(piece))
            continue;
        parts.push_back(std::move(piece));
    }
    return parts;
}

std::pair<std::string, std::string> artist_album_for_file(
    fs::path const& folder, fs::path const& file, std::string const& remote_base)
{
    // lexically_relative works on the text alone and answers an empty path when the two paths
    // cannot be related, for example with different roots; the whole file path is then split
    // instead.
    fs::path relative = file.lexically_relative(folder);
    if (relative.empty())
        relative = file;
    auto parts = path_parts(relative);
    std::string album;
    // Example with remote base Mix: folder/Rock/Live/a.mp3 gives album Rock, folder/a.mp3 gives
    // album Mix, and a path with no usable part gives Unknown.
    if (parts.size() >= 2)
        album = parts.front();
    else if (parts.size() == 1)
        album = remote_base;
    else
        album = "Unknown";
    return { remote_base, album };
}

namespace {

    // The HTTP side of the tree upload: no folder of its own, one request per file, one
    // event after each file.
    class HttpSink final : public upload::UploadSink {
    public:
        HttpSink(Context const& context, std::string host, std::uint16_t port, bool use_https, std::string code,
            fs::path folder, std::string remote_base)
            : context_(context)
            , host_(std::move(host))
            , port_(port)
            , use_https_(use_https)
            , code_(std::move(code))
            , folder_(std::move(folder))
            , remote_base_(std::move(remote_base))
        {
        }

        prepare::UploadWalk walk_rule() const override { return kHttpUploadWalk; }
        upload::UploadError walk_failed(prepare::WalkFailure const& failure) const override
        {
            // A walk failure is reported with the system's text and an empty second member.
            return { failure.system_text, {} };
        }
        upload::AfterFile after_file() const override { return upload::AfterFile::Always; }

        // Nothing has to be opened or created on the device beforehand, so begin, folder and end
        // succeed without doing anything; all the work happens in file.
        asio::awaitable<upload::UploadStatus> begin() override { co_return upload::UploadStatus {}; }
        asio::awaitable<upload::UploadStatus> folder(prepare::UploadEntry const&) override
        {
            co_return upload::UploadStatus {};
        }

        asio::awaitable<std::expected<std::uint64_t, upload::UploadError>> file(
            prepare::UploadSet const& set, std::size_t index, upload::ProgressReporter&) override
        {
            fs::path const& file = set.entries[index].path;
            // Artist and album come from the file's place under the uploaded folder, and the
            // isAudio field from prepare::is_audio_file.
            auto [artist, album] = artist_album_for_file(folder_, file, remote_base_);
            bool audio = prepare::is_audio_file(file);
            auto sent = co_await send_file(file, std::move(artist), std::move(album), audio);
            if (!sent)
                co_return std::unexpected(upload::UploadError { std::move(sent.error()), {} });
            co_return *sent;
        }

        asio::awaitable<void> end() override { co_return; }

    private:
        // The file's length just before it goes, which is what its request carries.
        asio::awaitable<Result<std::uint64_t>> send_file(
            fs::path const& file, std::string artist, std::string album, bool audio)
        {
            // Measured before the upload, so a file that has gone since the walk fails here with
            // the system's message.
            std::error_code ec;
            auto size = fs::file_size(file, ec);
            if (ec)
                co_return fail(ec.message());
            auto uploaded = co_await upload_single_file(
                context_, host_, port_, use_https_, code_, file, std::move(artist), std::move(album), audio);
            if (!uploaded)
                co_return fail(std::move(uploaded.error()));
            co_return size;
        }

        Context const& context_;
        std::string host_;
        std::uint16_t port_;
        bool use_https_;
        std::string code_;
        fs::path folder_;
        std::string remote_base_;
    };

}

asio::awaitable<Status> upload_directory(Context const& context, std::string host, std::uint16_t port, bool use_https,
    std::string code, fs::path folder, std::string remote_base)
{
    // Copied first because remote_base is moved into the sink on the next line, and the engine
    // takes its own label.
    std::string label = remote_base;
    HttpSink sink(context, std::move(host), port, use_https, std::move(code), folder, std::move(remote_base));
    auto sent = co_await upload::upload_tree(sink, context, std::move(folder), std::move(label));
    if (!sent)
        co_return fail(std::move(sent.error().phrase));
    co_return Status {};
}

asio::awaitable<Result<DeviceInfoResponse>> get_device_info(
    Context context, std::string host, std::uint16_t port, bool use_https)
{
    Endpoint endpoint = plain_endpoint(port, use_https);
    http::Request request;
    request.url = base_url(endpoint, host) + "/api/info";
    auto client = build_upload_client(use_https, context);
    if (!client)
        co_return fail(std::move(client.error()));
    auto sent = co_await send_to_device(*client, host, std::move(request));
    auto reply = require_success(std::move(sent), "Device info error");
    if (!reply)
        co_return fail(std::move(reply.error()));
    // The body is decoded straight into DeviceInfoResponse; a body that does not match it becomes
    // the failure.
    co_return decode_body<DeviceInfoResponse>(*reply);
}

asio::awaitable<Result<std::string>> upload_file_http(Context context, std::string host, std::uint16_t port,
    bool use_https, std::string transfer_code, std::string local_path, std::string artist, std::string album,
    bool is_audio)
{
    // Checked before any connection is made, so a wrong path fails with a short message and no
    // catalog sync follows.
    if (!names_regular_file(local_path))
        co_return fail("Path is not a file");
    auto uploaded = co_await upload_single_file(
        context, host, port, use_https, transfer_code, local_path, std::move(artist), std::move(album), is_audio);
    if (!uploaded)
        co_return fail(std::move(uploaded.error()));
    co_return co_await sync_after_upload(context, host, port, use_https, transfer_code, "file");
}

asio::awaitable<Result<std::string>> upload_directory_http(Context context, std::string host, std::uint16_t port,
    bool use_https, std::string transfer_code, std::string local_dir, std::string remote_base)
{
    if (!is_directory(local_dir))
        co_return fail("Path is not a directory");
    auto uploaded
        = co_await upload_directory(context, host, port, use_https, transfer_code, local_dir, std::move(remote_base));
    if (!uploaded)
        co_return fail(std::move(uploaded.error()));
    // The sync runs only once the whole folder has gone up; a failure on any file returns before
    // it.
    co_return co_await sync_after_upload(context, host, port, use_https, transfer_code, "folder");
}

asio::awaitable<Result<std::string>> upload_zip_http(Context context, std::string host, std::uint16_t port,
    bool use_https, std::string transfer_code, std::string zip_path)
{
    if (!names_regular_file(zip_path))
        co_return fail("ZIP path is not a file");
    // The label is taken from the archive's path and used as the remote base, so every file in the
    // archive gets it as its artist.
    std::string label = prepare::zip_label(zip_path);
    // Creating, filling and removing the temporary folder are blocking work.
    auto temp = co_await context.runtime->blocking([&]() -> Result<TempDir> {
        auto made = TempDir::create();
        if (!made)
            return fail(std::move(made.error()));
        if (auto extracted = prepare::extract_zip_http(zip_path, made->path()); !extracted)
            return fail(std::move(extracted.error()));
        return made;
    });
    if (!temp)
        co_return fail(std::move(temp.error()));
    auto uploaded = co_await upload_directory(context, host, port, use_https, transfer_code, temp->path(), label);
    // Moving the TempDir into a local destroys it as the lambda ends, so the folder is removed on
    // the blocking side. This happens on success and failure alike, before the upload's result is
    // checked.
    co_await context.runtime->blocking([&] { TempDir removed = std::move(*temp); });
    if (!uploaded)
        co_return fail(std::move(uploaded.error()));
    co_return co_await sync_after_upload(context, host, port, use_https, transfer_code, "zip");
}

}
