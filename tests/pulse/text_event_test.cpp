// The pulse backend's edges that need no server: text between the server's
// UTF-8 and the interface's UTF-16, and the done event that a failed stream
// breaks.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/pulse/streams.h"

namespace {

TEST(PulseText, Utf8BecomesUtf16AndBack)
{
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
        bool roundTrips;
    };
    const Case cases[] = {
        {"ascii", "Speakers", u"Speakers", true},
        {"two-byte", "Kopfh\xC3\xB6rer", u"Kopfh\u00F6rer", true},
        {"three-byte", "\xE2\x82\xAC 5", u"\u20AC 5", true},
        {"four-byte: a surrogate pair", "\xF0\x9F\x8E\xA7", u"\U0001F3A7", true},
        {"overlong form", "\xC0\xAF", u"\uFFFD\uFFFD", false},
        {"cut short at the end", "A\xE2\x82", u"A\uFFFD\uFFFD", false},
        {"an encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pulse::toUtf16(c.utf8), c.utf16);
        if (c.roundTrips) {
            EXPECT_EQ(pulse::toUtf8(c.utf16), c.utf8);
        }
    }
}

TEST(PulseText, EncodingKeepsWholeCharactersOnly)
{
    struct Case {
        const char* name;
        std::u16string text;
        size_t capacity;
        std::string expected;
    };
    const Case cases[] = {
        {"fits", u"ab\u20AC", 5, "ab\xE2\x82\xAC"},
        {"the euro sign does not fit", u"ab\u20AC", 4, "ab"},
        {"half a pair is not written", u"a\U0001F3A7", 4, "a"},
        {"a lone surrogate becomes U+FFFD", std::u16string(1, char16_t(0xD800)), 3, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[8] = {};
        size_t bytes = pulse::encodeUtf8(c.text.data(), c.text.size(), out, c.capacity);
        EXPECT_EQ(std::string(out, bytes), c.expected);
    }
}

TEST(PulseEvent, ABrokenEventFailsEveryWaitAndWakesAWaiter)
{
    pulse::EventState event;
    event.set();
    EXPECT_EQ(event.wait(), platform::Status::ok);
    event.reset();

    // A thread already waiting wakes when the stream breaks the event.
    auto waiter = std::async(std::launch::async, [&] { return event.wait(); });
    event.breakDown();
    EXPECT_EQ(waiter.get(), platform::Status::failed);

    // A reset by the audio thread (one that came between the break and its
    // next wait) does not mend it, nor make the next wait block.
    event.reset();
    EXPECT_EQ(event.wait(), platform::Status::failed);
}

}  // namespace
