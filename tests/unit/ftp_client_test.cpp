// The pure parts of the FTP client: reply reading, the PASV group and the progress throttle.

#include "ftp/ftp_pasv.hpp"
#include "ftp/ftp_reply.hpp"
#include "ftp/ftp_reply_spin.hpp"
#include "upload/progress_reporter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestrum;
using namespace kestrum::ftp;
using kestrum::upload::should_emit_progress;

// Feeds the chunks one by one and polls after each until the reader needs more; every
// outcome is written as "CODE text", "need" or "invalid".
std::vector<std::string> read_replies(std::vector<std::string> const& chunks)
{
    FtpReplyReader reader;
    std::vector<std::string> outcomes;
    for (auto const& chunk : chunks) {
        reader.feed(chunk);
        for (;;) {
            // A fresh reply is declared for each poll, so every Complete outcome is read from its
            // own object.
            FtpReply reply;
            auto state = reader.poll(reply);
            if (state == FtpReplyReader::State::Complete) {
                outcomes.push_back(std::to_string(reply.code) + " " + reply.text);
                // One chunk may hold several replies, so the reader is polled again before the
                // next chunk is fed.
                continue;
            }
            outcomes.push_back(state == FtpReplyReader::State::NeedMore ? "need" : "invalid");
            break;
        }
        // After an invalid outcome the remaining chunks are not fed, and the list ends with
        // "invalid".
        if (outcomes.back() == "invalid")
            break;
    }
    return outcomes;
}

struct ReplyCase {
    char const* name;
    std::vector<std::string> chunks;
    std::vector<std::string> outcomes;
};

TEST(FtpReplyReader, ReadsRepliesByTheRulesOfTheControlConnection)
{
    // A line ends at LF, with or without CR, and must start with a three-digit code plus a fourth
    // character. A space there ends the reply. Anything else opens a multi-line reply, which ends
    // only at a line with the same code followed by a space. An unended line longer than kMaxLine
    // is refused.
    ReplyCase const cases[] = {
        { .name = "single line", .chunks = { "220 ready\r\n" }, .outcomes = { "220 ready", "need" } },
        { .name = "bare LF ends a line", .chunks = { "200 ok\n" }, .outcomes = { "200 ok", "need" } },
        { .name = "five bytes with the line end are enough", .chunks = { "220 \n" }, .outcomes = { "220 ", "need" } },
        { .name = "four bytes are not", .chunks = { "220\n" }, .outcomes = { "invalid" } },
        { .name = "code must be three digits", .chunks = { "22x ready\r\n" }, .outcomes = { "invalid" } },
        { .name = "text without a code", .chunks = { "hello there\r\n" }, .outcomes = { "invalid" } },
        { .name = "multi-line greeting",
            .chunks = { "220-Welcome\r\n", "to the device\r\n220-still\r\n221 other code\r\n220 ready\r\n" },
            .outcomes = { "need", "220 ready", "need" } },
        { .name = "a short line with the code does not end a multi-line reply",
            .chunks = { "220-a\r\n220\r\n220 end\r\n" },
            .outcomes = { "220 end", "need" } },
        { .name = "any fourth character but a space opens a multi-line reply",
            .chunks = { "230x\r\n230 in\r\n" },
            .outcomes = { "230 in", "need" } },
        { .name = "reply split across reads",
            .chunks = { "22", "0 rea", "dy\r\n" },
            .outcomes = { "need", "need", "220 ready", "need" } },
        { .name = "two replies in one read stay apart",
            .chunks = { "150 go\r\n226 done\r\n" },
            .outcomes = { "150 go", "226 done", "need" } },
        { .name = "an endless line is refused",
            .chunks = { "220 " + std::string(FtpReplyReader::kMaxLine, 'x') },
            .outcomes = { "invalid" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_replies(c.chunks), c.outcomes) << c.name;
}

struct PasvCase {
    char const* text;
    std::optional<std::string> address;
};

TEST(FtpPasvGroup, TakesTheFirstGroupAsGiven)
{
    // The first parenthesised group of digits is taken, and parentheses around other text are
    // passed over. The port is p1*256+p2, so (…,4,1) gives 1025. Leading zeros are allowed but
    // spaces are not, there must be exactly six numbers, and each must fit a byte. A bad first
    // group fails without trying the next one.
    PasvCase const cases[] = {
        { "Entering Passive Mode (10,0,0,5,195,80).", "10.0.0.5:50000" },
        { "=(127,0,0,1,0,21)", "127.0.0.1:21" },
        { "(010,0,0,5,0,255)", "10.0.0.5:255" },
        { "(no group) then (192,168,1,20,4,1)", "192.168.1.20:1025" },
        { "Entering Passive Mode 10,0,0,5,195,80", std::nullopt },
        { "Entering Passive Mode (10,0,0,256,1,1)", std::nullopt },
        { "(10,0,0,5,999,1) (10,0,0,5,1,1)", std::nullopt },
        { "(10, 0,0,5,1,1)", std::nullopt },
        { "(10,0,0,5,1,1,1)", std::nullopt },
        { "(10,0,0,5,1)", std::nullopt },
        { "(99999999999999999999,0,0,5,1,1)", std::nullopt },
    };
    for (auto const& c : cases) {
        auto parsed = parse_pasv_group(c.text);
        std::optional<std::string> got;
        if (parsed)
            got = parsed->host + ":" + std::to_string(parsed->port);
        EXPECT_EQ(got, c.address) << c.text;
    }
}

struct ThrottleCase {
    std::uint64_t transferred, last, total;
    bool emits;
};

TEST(FtpProgressThrottle, EmitsPerFullChunkOrWholePercentagePoint)
{
    // A step of 65536 bytes or more always emits. With a nonzero total, a step of at least one
    // whole percentage point also emits. For example, 110000 after 100000 with a total of 210000
    // is a 10000-byte step, which exceeds the 2100 bytes of one point.
    ThrottleCase const cases[] = {
        { 65536, 0, 0, true },
        { 65535, 0, 0, false },
        { 0, 0, 0, false },
        { 65535, 0, 10'000'000, false },
        { 100000, 65536, 210000, true },
        { 110000, 100000, 210000, true },
        { 100000, 100000, 210000, false },
        // Exactly one point holds.
        { 20, 10, 1000, true },
        { 19, 10, 1000, false },
        // A figure below the last one wraps to a huge step.
        { 5, 10, 0, true },
        { 100, 200, 1000, true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(should_emit_progress(c.transferred, c.last, c.total), c.emits)
            << c.transferred << " " << c.last << " " << c.total;
}

// The waits that sleep at once before the next one spins again.
unsigned skipped_waits(ReplySpin& spin)
{
    unsigned skipped = 0;
    // should_spin returns false once for each wait to be skipped. The count stops at the first
    // wait that spins, and that spin is used up too.
    while (!spin.should_spin())
        ++skipped;
    return skipped;
}

TEST(FtpReplySpin, BacksOffAfterMissesInARowAndSpinsAgainOnceCaught)
{
    // A new spinner spins at once, and a catch with no misses before it leaves that unchanged.
    ReplySpin spin;
    EXPECT_EQ(skipped_waits(spin), 0u);
    spin.caught();
    EXPECT_EQ(skipped_waits(spin), 0u);

    // Misses in a row: 1, 3, 7, ... skipped waits, up to the cap.
    std::vector<unsigned> skips;
    for (int i = 0; i < 9; ++i) {
        spin.missed();
        skips.push_back(skipped_waits(spin));
    }
    EXPECT_EQ(skips, (std::vector<unsigned> { 1, 3, 7, 15, 31, 63, 64, 64, 64 }));

    // One reply caught ends the run of misses.
    spin.caught();
    EXPECT_EQ(skipped_waits(spin), 0u);
    spin.missed();
    EXPECT_EQ(skipped_waits(spin), 1u);
}

}
