#pragma once

// The substitute device as a child process on loopback, its HTTP service by default, on ports
// it picks itself and reports, plus a blocking way to call one command through the real
// command table.

#include "app/lib.hpp"
#include "base/json.hpp"
#include "base/tempdir.hpp"
#include "fixtures/command_call.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrum::testing {

inline std::string read_all(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_all(std::filesystem::path const& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command and answers its standard output.
inline std::string shell(std::string const& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe))
        out.append(buf, n);
    pclose(pipe);
    return out;
}

class DeviceProcess {
public:
    // `extra_config` is JSON members without braces, added to the device's settings;
    // `services` the device's services, comma-separated. Every service listens on a port of
    // its own choosing, so no port is guessed.
    explicit DeviceProcess(std::string const& extra_config = "", std::string const& services = "http_service")
        : dir_(*TempDir::create())
    {
        auto config = dir_.path() / "config.json";
        std::string text = "{\"http_port\":0,\"https_port\":0,\"ftp_port\":0,\"storage_dir\":\""
            + (dir_.path() / "storage").string() + "\",\"ports_file\":\"" + (dir_.path() / "ports.json").string()
            + "\"";
        if (!extra_config.empty())
            text += "," + extra_config;
        text += "}";
        write_all(config, text);
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::string script = std::string(KESTRUM_SOURCE_DIR) + "/tests/device/kestrum_device.py";
            execl("/usr/bin/python3", "python3", script.c_str(), "--config", config.c_str(), "--services",
                services.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The device's output stays open for its whole life: a child that writes to a closed
        // pipe dies of it. Only a whole line counts, since the line end may come in a write of its own.
        out_ = out[0];
        std::string seen;
        // Generous: on a loaded two-core machine the device takes a while to import and make its certificate.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (seen.find("device ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p { out_, POLLIN, 0 };
            if (poll(&p, 1, 200) > 0) {
                char buf[256];
                ssize_t n = read(out_, buf, sizeof buf);
                if (n <= 0)
                    break;
                seen.append(buf, static_cast<std::size_t>(n));
            }
        }
        if (seen.find("device ready\n") == std::string::npos) {
            stop();
            throw std::runtime_error("the substitute device did not start");
        }
        auto ports = json::parse(read_all(dir_.path() / "ports.json"));
        auto port = [&](std::string_view key) -> std::uint16_t {
            auto const* value = ports ? ports->find(key) : nullptr;
            return value ? static_cast<std::uint16_t>(std::get<std::uint64_t>(value->data)) : 0;
        };
        http_port_ = port("http");
        https_port_ = port("https");
        ftp_port_ = port("ftp");
        if (auto const* host = ports ? ports->find("host") : nullptr)
            host_ = *host->string();
        if (auto const* cert = ports ? ports->find("tls_cert") : nullptr)
            tls_cert_ = *cert->string();
    }

    ~DeviceProcess() { stop(); }

    // The loopback address the device listens on, 127.0.0.1 unless its settings say otherwise.
    std::string const& host() const { return host_; }
    std::uint16_t http_port() const { return http_port_; }
    std::uint16_t https_port() const { return https_port_; }
    std::uint16_t ftp_port() const { return ftp_port_; }
    std::string const& tls_cert() const { return tls_cert_; }
    std::filesystem::path const& dir() const { return dir_.path(); }

    // Changes the fault switches (a JSON object; null removes a switch).
    void faults(std::string const& json_object) { control("/_test/faults", json_object); }
    void reset() { control("/_test/reset", "{}"); }
    // Every request the device saw since the last reset.
    json::Value requests() { return *json::parse(control("/_test/requests", "{}")); }
    json::Value catalog() { return *json::parse(control("/_test/catalog", "{}")); }

    // The requests to one path, in order.
    std::vector<json::Value> requests_to(std::string_view path)
    {
        std::vector<json::Value> out;
        auto all = requests();
        for (auto const& r : *all.array())
            if (*r.find("path")->string() == path)
                out.push_back(r);
        return out;
    }

    static std::optional<std::string> header(json::Value const& request, std::string_view name)
    {
        for (auto const& pair : *request.find("headers")->array()) {
            auto const& items = *pair.array();
            std::string key = *items[0].string();
            if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0)
                return *items[1].string();
        }
        return std::nullopt;
    }

private:
    void stop()
    {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(out_);
    }

    // A control request that fails (a busy machine can drop one) is tried again; a control
    // step that never gets through fails the test instead of leaving stale state behind.
    std::string control(std::string const& path, std::string const& body)
    {
        std::string url = "http://" + host_ + ":" + std::to_string(http_port_) + path;
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::string out;
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXY, "");
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
            curl_easy_setopt(
                curl, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) {
                    static_cast<std::string*>(u)->append(d, s * n);
                    return s * n;
                });
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
            CURLcode code = curl_easy_perform(curl);
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_cleanup(curl);
            if (code == CURLE_OK && status == 200 && json::parse(out))
                return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ADD_FAILURE() << "the substitute device did not answer " << path;
        return path == "/_test/requests" || path == "/_test/catalog" ? "[]" : "{}";
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string host_ = "127.0.0.1";
    std::uint16_t http_port_ = 0;
    std::uint16_t https_port_ = 0;
    std::uint16_t ftp_port_ = 0;
    std::string tls_cert_;
};

// A test suite whose tests share one substitute device, started once for the suite.
class SharedDevice : public ::testing::Test {
protected:
    static void start_device(std::string const& extra_config = "") { device_ = new DeviceProcess(extra_config); }
    static void TearDownTestSuite()
    {
        delete device_;
        device_ = nullptr;
    }
    void SetUp() override
    {
        if (!device_)
            GTEST_FAIL() << "the substitute device did not start";
        device_->reset();
    }

    static inline DeviceProcess* device_ = nullptr;
};

inline std::string ok(std::string body) { return "ok " + body; }
inline std::string err(std::string body) { return "err " + body; }
inline std::string shown(Reply const& r) { return (r.ok ? "ok " : "err ") + r.body; }

}
