// The progress reporter: the figures of a release never run backwards and end at the whole,
// however far the files' real lengths are from what was counted.

#include "fixtures/recording_app.hpp"
#include "upload/progress_reporter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kestrum;
using namespace kestrum::upload;

struct FileRun {
    std::uint64_t counted;
    // The running totals of its reads; the last is what was sent.
    std::vector<std::uint64_t> reads;
};

struct Figure {
    std::uint64_t transferred;
    std::uint64_t total;
    bool operator==(Figure const&) const = default;
};

std::vector<Figure> run(std::vector<FileRun> const& files, AfterFile after_file)
{
    auto app = std::make_shared<fixtures::RecordingApp>();
    std::uint64_t counted = 0;
    for (auto const& file : files)
        counted += file.counted;
    ProgressReporter release(app, "R/A", counted, after_file);
    release.start();
    for (auto const& file : files) {
        release.begin_file(file.counted);
        for (auto read : file.reads)
            release.report(read);
        release.complete(file.reads.empty() ? 0 : file.reads.back());
    }
    release.finish();
    std::vector<Figure> figures;
    for (auto const& payload : app->payloads()) {
        auto event = nlohmann::json::parse(payload);
        EXPECT_EQ(event["file"], "R/A");
        figures.push_back({ event["transferred_bytes"], event["total_bytes"] });
    }
    return figures;
}

TEST(ProgressReporter, FiguresFollowWhatIsReallySent)
{
    struct Case {
        char const* what;
        std::vector<FileRun> files;
        AfterFile after_file;
        std::vector<Figure> want;
    } const cases[] = {
        { "lengths as counted", { { 100000, { 65536, 100000 } }, { 10000, { 10000 } } }, AfterFile::Throttled,
            { { 0, 110000 }, { 65536, 110000 }, { 100000, 110000 }, { 110000, 110000 }, { 110000, 110000 } } },
        // A file counted 0 (its length unknown to stat) raises the total as it is read.
        { "a file longer than counted", { { 100000, { 65536, 100000 } }, { 0, { 1500 } }, { 3000, { 3000 } } },
            AfterFile::Throttled,
            { { 0, 103000 }, { 65536, 103000 }, { 100000, 103000 }, { 101500, 104500 }, { 104500, 104500 },
                { 104500, 104500 } } },
        // A file that shrank lowers the total once it is done.
        { "a file shorter than counted", { { 100000, { 40000 } }, { 1000, { 1000 } } }, AfterFile::Throttled,
            { { 0, 101000 }, { 40000, 101000 }, { 41000, 41000 }, { 41000, 41000 } } },
        { "one event per file", { { 100, { 100 } }, { 200, { 200 } } }, AfterFile::Always,
            { { 0, 300 }, { 100, 300 }, { 100, 300 }, { 300, 300 }, { 300, 300 }, { 300, 300 } } },
        { "nothing to send", {}, AfterFile::Throttled, { { 0, 0 }, { 0, 0 } } },
    };
    for (auto const& c : cases) {
        auto figures = run(c.files, c.after_file);
        EXPECT_EQ(figures, c.want) << c.what;
        double last = 0.0;
        for (auto const& f : figures) {
            double progress = f.total == 0 ? 0.0 : static_cast<double>(f.transferred) / static_cast<double>(f.total);
            EXPECT_GE(progress, last) << c.what;
            last = progress;
        }
        EXPECT_EQ(figures.back().transferred, figures.back().total) << c.what;
    }
}

}
