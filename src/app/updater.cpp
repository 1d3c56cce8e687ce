#include "app/updater.hpp"

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "http/http.hpp"
#include "kestrum_build_config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestrum::updater {

namespace {

    // The manifest as a record, read by the same rules as every other: exact keys, unknown
    // keys skipped, a key given twice refused. Every field may be missing, so that each
    // missing part gets its own words; `platforms` is read again once the target is known.
    struct ManifestRecord {
        std::optional<std::string> version;
        std::optional<std::string> notes;
        std::optional<std::string> pub_date;
        std::optional<json::Raw> platforms;
    };

    struct PackageRecord {
        std::optional<std::string> url;
        std::optional<std::string> signature;
    };

}

}

namespace kestrum::json {

template<> struct Fields<updater::ManifestRecord> {
    static constexpr std::string_view name = "manifest";
    static constexpr auto list = std::make_tuple(field("version", &updater::ManifestRecord::version),
        field("notes", &updater::ManifestRecord::notes), field("pub_date", &updater::ManifestRecord::pub_date),
        field("platforms", &updater::ManifestRecord::platforms));
};

template<> struct Fields<updater::PackageRecord> {
    static constexpr std::string_view name = "package";
    static constexpr auto list = std::make_tuple(
        field("url", &updater::PackageRecord::url), field("signature", &updater::PackageRecord::signature));
};

}

namespace kestrum::updater {

namespace {

    constexpr std::size_t kMaxManifestBytes = 1 << 20;

    auto logger() { return log::get("kestrum_lib::updater"); }

    char const* platform_target()
    {
#if defined(__x86_64__)
        return "linux-x86_64";
#elif defined(__aarch64__)
        return "linux-aarch64";
#elif defined(__i386__)
        return "linux-i686";
#else
        return "linux-unknown";
#endif
    }

    // The package of `target` in the manifest's `platforms` object: the other platforms'
    // entries are skipped whatever they hold, the target given twice is refused.
    struct PlatformEntry {
        bool found = false;
        PackageRecord package;
    };

    [[nodiscard]] Result<PlatformEntry> platform_entry(std::string_view platforms, std::string_view target)
    {
        json::Cursor in(platforms);
        auto item = in.next();
        if (!item)
            return fail(std::move(item.error()));
        PlatformEntry entry;
        if (item->kind != json::Cursor::Kind::Object)
            return entry;
        bool seen = false;
        while (true) {
            auto key = in.key();
            if (!key)
                return fail(std::move(key.error()));
            if (!*key)
                return entry;
            if (**key != target) {
                if (auto skipped = in.skip_value(); !skipped)
                    return fail(std::move(skipped.error()));
                continue;
            }
            if (seen)
                return fail("duplicate field `" + **key + "`");
            seen = true;
            auto package = json::Reader<std::optional<PackageRecord>>::read(in);
            if (!package)
                return fail(std::move(package.error()));
            entry.found = package->has_value();
            if (entry.found)
                entry.package = std::move(**package);
        }
    }

    // What one download asks of the HTTP client.
    struct Download {
        std::string const& url;
        std::size_t limit = 0;
        std::chrono::seconds total { 0 };
        // Where the body goes instead of memory; none for a body that is answered.
        std::shared_ptr<http::BodySink> sink;
        std::chrono::seconds stall { 0 };
    };

    // One HTTPS GET on the HTTP client, waited for here: the updater runs on the blocking
    // pool, and the exchange on the runtime. Redirects are followed (at most 10, HTTPS only).
    [[nodiscard]] Result<std::string> fetch(Context const& context, Settings const& settings, Download download)
    {
        auto const& url = download.url;
        auto failed
            = [&](std::string const& cause) { return fail("error sending request for url (" + url + "): " + cause); };
        auto client = http::build_update_client({
            .engine = context.http,
            .total = download.total,
            .connect = std::chrono::seconds(10),
            .roots_file = settings.ca_file,
            .user_agent = "kestrum-updater/" KESTRUM_VERSION_TEXT,
        });
        if (!client)
            return failed(client.error());
        http::Request request;
        request.url = url;
        request.body_limit = download.limit;
        request.sink = std::move(download.sink);
        request.stall_limit = download.stall;
        auto reply
            = asio::co_spawn(context.runtime->io(), http::exchange(*client, std::move(request)), asio::use_future)
                  .get();
        if (!reply)
            return failed(reply.error().cause);
        if (reply->status >= 400)
            return failed("The requested URL returned error: " + std::to_string(reply->status));
        if (reply->body_too_long)
            return fail("the download from " + url + " is too large");
        if (!reply->body_complete)
            return failed(reply->cause);
        return std::move(reply->body);
    }

    // The package on its way to replacing the executable: a private file beside it (mkstemp
    // makes it 0600), so that the replacement is one rename within the folder. It is removed
    // when it goes, unless it has replaced the executable.
    class PackageFile {
    public:
        [[nodiscard]] static Result<PackageFile> create(std::filesystem::path const& target)
        {
            auto folder = target.parent_path();
            if (folder.empty())
                folder = ".";
            std::string path = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
            UniqueFd fd(mkstemp(path.data()));
            if (!fd.valid())
                return fail("cannot create the update file in " + folder.string() + ": " + errno_text(errno));
            return PackageFile(target, std::move(folder), std::move(path), std::move(fd));
        }
        PackageFile(PackageFile&& other) noexcept
            : target_(std::move(other.target_))
            , folder_(std::move(other.folder_))
            , path_(std::exchange(other.path_, {}))
            , fd_(std::move(other.fd_))
        {
        }
        PackageFile& operator=(PackageFile&&) = delete;
        ~PackageFile()
        {
            if (!path_.empty())
                ::unlink(path_.c_str());
        }

        [[nodiscard]] Status write(std::string_view data)
        {
            std::size_t done = 0;
            while (done < data.size()) {
                ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return fail("cannot write the update file: " + errno_text(n < 0 ? errno : EIO));
                done += static_cast<std::size_t>(n);
            }
            return {};
        }

        // Gives the file the target's permission bits, makes it durable and renames it over
        // the target.
        [[nodiscard]] Status replace_target()
        {
            struct stat st { };
            mode_t mode = ::stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
            if (::fchmod(fd_.get(), mode) != 0)
                return fail("cannot set the update file's permissions: " + errno_text(errno));
            if (::fsync(fd_.get()) != 0)
                return fail("cannot flush the update file: " + errno_text(errno));
            if (int err = fd_.close(); err != 0)
                return fail("cannot close the update file: " + errno_text(err));
            if (::rename(path_.c_str(), target_.c_str()) != 0)
                return fail("cannot replace " + target_.string() + ": " + errno_text(errno));
            path_.clear();
            // The rename itself is made durable by flushing the folder.
            UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dir.valid())
                ::fsync(dir.get());
            return {};
        }

    private:
        PackageFile(std::filesystem::path target, std::filesystem::path folder, std::string path, UniqueFd fd)
            : target_(std::move(target))
            , folder_(std::move(folder))
            , path_(std::move(path))
            , fd_(std::move(fd))
        {
        }
        std::filesystem::path target_;
        std::filesystem::path folder_;
        // Empty once the file has replaced the target.
        std::string path_;
        UniqueFd fd_;
    };

    // The package's body as it arrives, a stretch at a time on the blocking pool: into the
    // file and through the signature check, so that memory holds a stretch, never the
    // package. Both belong to the install, which outlives every write: an exchange answers
    // only once its sink has taken the last stretch, while the exchange's own frame, which
    // holds the sink, may go a moment after it answered.
    class PackageSink final : public http::BodySink {
    public:
        PackageSink(PackageFile& file, SignatureCheck& check)
            : file_(file)
            , check_(check)
        {
        }
        Status write(std::string_view bytes) override
        {
            if (auto written = file_.write(bytes); !written)
                return written;
            check_.update(bytes);
            return {};
        }

    private:
        PackageFile& file_;
        SignatureCheck& check_;
    };

    std::string cut_error(std::string const& text) { return text::shorten(text, kErrorTextLength); }

    struct Version {
        std::uint64_t core[3] {};
        std::vector<std::string_view> pre;
    };

    std::optional<Version> parse_version(std::string_view text)
    {
        if (!text.empty() && (text.front() == 'v' || text.front() == 'V'))
            text.remove_prefix(1);
        // Build metadata takes no part in the order.
        text = text.substr(0, text.find('+'));
        Version v;
        auto dash = text.find('-');
        std::string_view core = text.substr(0, dash);
        for (int i = 0; i < 3; ++i) {
            auto dot = core.find('.');
            auto part = core.substr(0, dot);
            if (part.empty() || (i < 2 && dot == std::string_view::npos) || (i == 2 && dot != std::string_view::npos))
                return std::nullopt;
            auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v.core[i]);
            if (ec != std::errc {} || end != part.data() + part.size())
                return std::nullopt;
            core = dot == std::string_view::npos ? std::string_view {} : core.substr(dot + 1);
        }
        if (dash != std::string_view::npos) {
            std::string_view pre = text.substr(dash + 1);
            while (true) {
                auto dot = pre.find('.');
                auto id = pre.substr(0, dot);
                if (id.empty())
                    return std::nullopt;
                v.pre.push_back(id);
                if (dot == std::string_view::npos)
                    break;
                pre = pre.substr(dot + 1);
            }
        }
        return v;
    }

    bool numeric(std::string_view id) { return id.find_first_not_of("0123456789") == std::string_view::npos; }

    int compare_ids(std::string_view a, std::string_view b)
    {
        bool na = numeric(a), nb = numeric(b);
        if (na && nb) {
            if (a.size() != b.size())
                return a.size() < b.size() ? -1 : 1;
            return a.compare(b) < 0 ? -1 : a.compare(b) > 0;
        }
        if (na != nb)
            return na ? -1 : 1;
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0;
    }

}

Settings default_settings(std::filesystem::path executable)
{
    Settings s;
    s.manifest_url = std::string("https://") + kUpdateHost + "/builds/manifest.json";
    s.public_key = kUpdaterPublicKey;
    s.current_version = kVersion;
    s.target = platform_target();
    s.executable = std::move(executable);
    return s;
}

Result<int> compare_versions(std::string_view a, std::string_view b)
{
    auto va = parse_version(a);
    if (!va)
        return fail("invalid version \"" + text::shorten(a, kShownVersionLength) + "\"");
    auto vb = parse_version(b);
    if (!vb)
        return fail("invalid version \"" + text::shorten(b, kShownVersionLength) + "\"");
    for (int i = 0; i < 3; ++i)
        if (va->core[i] != vb->core[i])
            return va->core[i] < vb->core[i] ? -1 : 1;
    // A pre-release orders before its release.
    if (va->pre.empty() || vb->pre.empty())
        return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
        if (int c = compare_ids(va->pre[i], vb->pre[i]))
            return c;
    return va->pre.size() == vb->pre.size() ? 0 : (va->pre.size() < vb->pre.size() ? -1 : 1);
}

Result<Update> parse_manifest(std::string_view text, std::string_view target)
{
    auto not_valid = [](std::string const& why) { return fail("the update manifest is not valid JSON: " + why); };
    json::Cursor first(text);
    auto start = first.next();
    if (!start)
        return not_valid(start.error());
    if (start->kind != json::Cursor::Kind::Object)
        return fail("the update manifest is not a JSON object");
    auto manifest = json::read_text<ManifestRecord>(text);
    if (!manifest)
        return not_valid(manifest.error());
    if (!manifest->version)
        return fail("the update manifest has no version");
    auto entry = manifest->platforms ? platform_entry(manifest->platforms->text, target)
                                     : Result<PlatformEntry>(PlatformEntry {});
    if (!entry)
        return not_valid(entry.error());
    if (!entry->found)
        return fail("the update manifest has no package for " + std::string(target));
    auto& package = entry->package;
    if (!package.url || !package.signature)
        return fail("the update manifest's package for " + std::string(target) + " lacks its url or signature");
    Update update;
    update.version = std::move(*manifest->version);
    update.notes = std::move(manifest->notes);
    update.pub_date = std::move(manifest->pub_date);
    update.url = std::move(*package.url);
    update.signature = std::move(*package.signature);
    return update;
}

namespace {

    Result<std::optional<Update>> check_manifest(Context const& context, Settings const& settings)
    {
        // Without a key no update could ever be installed, so the manifest is not even asked for.
        auto key = parse_public_key(settings.public_key);
        if (!key)
            return fail(key.error());
        auto text = fetch(context, settings,
            { .url = settings.manifest_url, .limit = kMaxManifestBytes, .total = std::chrono::seconds(30) });
        if (!text)
            return fail(text.error());
        auto update = parse_manifest(*text, settings.target);
        if (!update)
            return fail(update.error());
        auto order = compare_versions(update->version, settings.current_version);
        if (!order)
            return fail(order.error());
        if (*order <= 0)
            return std::optional<Update> {};
        update->version = text::shorten(update->version, kShownVersionLength);
        update->current_version = settings.current_version;
        return std::optional<Update> { std::move(*update) };
    }

    Status install(Context const& context, Settings const& settings, Update const& update)
    {
        auto key = parse_public_key(settings.public_key);
        if (!key)
            return fail(key.error());
        auto check = SignatureCheck::start(update.signature, *key);
        if (!check)
            return fail(check.error());
        auto file = PackageFile::create(settings.executable);
        if (!file)
            return fail(file.error());
        auto package = fetch(context, settings,
            { .url = update.url,
                .limit = static_cast<std::size_t>(settings.package_limit),
                .total = std::chrono::seconds(600),
                .sink = std::make_shared<PackageSink>(*file, *check),
                .stall = settings.stall_limit });
        if (!package)
            return fail(package.error());
        // Downloaded code is trusted only once its signature verifies.
        auto verified = check->finish();
        if (!verified) {
            logger()->error(
                "refusing update {}: {}", text::shorten(update.version, kShownVersionLength), verified.error());
            return fail(verified.error());
        }
        auto replaced = file->replace_target();
        if (!replaced)
            return replaced;
        logger()->info("installed update {}", text::shorten(update.version, kShownVersionLength));
        return {};
    }

}

// A version, a URL and an error text may come from the update host: what leaves the
// updater is cut to a length a log line and the page can hold.
Result<std::optional<Update>> check(Context const& context, Settings const& settings)
{
    auto found = check_manifest(context, settings);
    if (!found)
        return fail(cut_error(found.error()));
    return found;
}

Status download_and_install(Context const& context, Settings const& settings, Update const& update)
{
    auto installed = install(context, settings, update);
    if (!installed)
        return fail(cut_error(installed.error()));
    return installed;
}

Status replace_file(std::filesystem::path const& target, std::string_view data)
{
    auto file = PackageFile::create(target);
    if (!file)
        return fail(file.error());
    if (auto written = file->write(data); !written)
        return written;
    return file->replace_target();
}

}
