#include "base/app_handle.hpp"

namespace kestrum {

UploadProgress make_progress(std::string_view file, std::uint64_t transferred, std::uint64_t total)
{
    double progress = total == 0 ? 0.0 : static_cast<double>(transferred) / static_cast<double>(total);
    return UploadProgress { std::string(file), progress, total, transferred };
}

void emit_progress(AppHandle const& app, std::string_view file, std::uint64_t transferred, std::uint64_t total)
{
    if (!app)
        return;
    // Room for the keys and the figures up front, so that the text is not regrown as it is
    // written: an upload sends several of these per file.
    std::string payload;
    payload.reserve(file.size() + 96);
    json::write_value(payload, make_progress(file, transferred, total));
    app->emit("upload-progress", std::move(payload));
}

}
