#include "app/updater.hpp"

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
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
#include <vector>

namespace kestrum::updater {

namespace {

    constexpr std::size_t kMaxManifestBytes = 1 << 20;
    constexpr std::size_t kMaxPackageBytes = std::size_t(1) << 30;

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

    // One HTTPS GET on the HTTP client, waited for here: the updater runs on the blocking
    // pool, and the exchange on the runtime. Redirects are followed (at most 10, HTTPS only).
    [[nodiscard]] Result<std::string> fetch(
        std::string const& url, Settings const& settings, std::size_t limit, std::chrono::seconds total)
    {
        auto failed
            = [&](std::string const& cause) { return fail("error sending request for url (" + url + "): " + cause); };
        auto client = http::build_update_client({
            .total = total,
            .connect = std::chrono::seconds(10),
            .roots_file = settings.ca_file,
            .user_agent = "kestrum-updater/" KESTRUM_VERSION_TEXT,
        });
        if (!client)
            return failed(client.error());
        http::Request request;
        request.url = url;
        request.body_limit = limit;
        auto reply = asio::co_spawn(runtime::io(), http::exchange(*client, std::move(request)), asio::use_future).get();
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

    std::optional<std::string> optional_text(json::Value const& object, std::string_view key)
    {
        auto const* v = object.find(key);
        if (!v || !v->string())
            return std::nullopt;
        return *v->string();
    }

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
        return fail("invalid version \"" + std::string(a) + "\"");
    auto vb = parse_version(b);
    if (!vb)
        return fail("invalid version \"" + std::string(b) + "\"");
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
    auto doc = json::parse(text);
    if (!doc)
        return fail("the update manifest is not valid JSON: " + doc.error());
    if (!doc->object())
        return fail("the update manifest is not a JSON object");
    Update update;
    auto version = optional_text(*doc, "version");
    if (!version)
        return fail("the update manifest has no version");
    update.version = *version;
    update.notes = optional_text(*doc, "notes");
    update.pub_date = optional_text(*doc, "pub_date");
    auto const* platforms = doc->find("platforms");
    auto const* platform = platforms && platforms->object() ? platforms->find(target) : nullptr;
    if (!platform || !platform->object())
        return fail("the update manifest has no package for " + std::string(target));
    auto url = optional_text(*platform, "url");
    auto signature = optional_text(*platform, "signature");
    if (!url || !signature)
        return fail("the update manifest's package for " + std::string(target) + " lacks its url or signature");
    update.url = *url;
    update.signature = *signature;
    return update;
}

Result<std::optional<Update>> check(Settings const& settings)
{
    // Without a key no update could ever be installed, so the manifest is not even asked for.
    auto key = parse_public_key(settings.public_key);
    if (!key)
        return fail(key.error());
    auto text = fetch(settings.manifest_url, settings, kMaxManifestBytes, std::chrono::seconds(30));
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
    update->current_version = settings.current_version;
    return std::optional<Update> { std::move(*update) };
}

Status download_and_install(Settings const& settings, Update const& update)
{
    auto key = parse_public_key(settings.public_key);
    if (!key)
        return fail(key.error());
    auto package = fetch(update.url, settings, kMaxPackageBytes, std::chrono::seconds(600));
    if (!package)
        return fail(package.error());
    // Downloaded code is trusted only once its signature verifies.
    auto verified = verify_signature(*package, update.signature, *key);
    if (!verified) {
        log::get("kestrum_lib::updater")->error("refusing update {}: {}", update.version, verified.error());
        return fail(verified.error());
    }
    auto replaced = replace_file(settings.executable, *package);
    if (!replaced)
        return replaced;
    log::get("kestrum_lib::updater")->info("installed update {}", update.version);
    return {};
}

Status replace_file(std::filesystem::path const& target, std::string_view data)
{
    auto folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    std::string temp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
    UniqueFd fd(mkstemp(temp.data()));
    if (!fd.valid())
        return fail("cannot create the update file in " + folder.string() + ": " + errno_text(errno));
    auto abandon = [&](std::string what) -> Status {
        int err = errno;
        fd.reset();
        ::unlink(temp.c_str());
        return fail(what + ": " + errno_text(err));
    };
    struct stat st { };
    mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    if (::fchmod(fd.get(), mode) != 0)
        return abandon("cannot set the update file's permissions");
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return abandon("cannot write the update file");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0)
        return abandon("cannot flush the update file");
    if (int err = fd.close(); err != 0) {
        ::unlink(temp.c_str());
        return fail(std::string("cannot close the update file: ") + errno_text(err));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail("cannot replace " + target.string() + ": " + errno_text(err));
    }
    // The rename itself is made durable by flushing the folder.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        ::fsync(dir.get());
    return {};
}

}
