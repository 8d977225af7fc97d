#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "encoder/console.h"
#include "encoder/nuvex.h"
#include "picture/wnd.h"

using namespace nuvex;

namespace {

// What a stream holds, from its start.
std::string contents(FILE* f)
{
    std::string text;
    rewind(f);
    for (int c; (c = fgetc(f)) != EOF;)
        text += (char)c;
    return text;
}

struct console_streams {
    FILE* process = tmpfile();
    FILE* own = tmpfile();
    console_streams() { NUVEX_set_console(process); }
    ~console_streams()
    {
        NUVEX_set_console(nullptr);
        fclose(process);
        fclose(own);
    }
};

// A sink of its own gets its lines and nothing goes to the process's
// console; a sink without one writes to the process's; a null own stream is
// nowhere, not the process's.
TEST(Console, SinkOfItsOwnOrTheProcesss)
{
    console_streams s;
    const console_sink own{s.own, true}, shared{}, silenced{nullptr, true};
    console_print(&own, "own %d\n", 1);
    console_print(&shared, "shared %d\n", 2);
    console_print(&silenced, "nowhere %d\n", 3);
    EXPECT_EQ(contents(s.own), "own 1\n");
    EXPECT_EQ(contents(s.process), "shared 2\n");
}

// The allocation failure of a window is named per missing plane, and only
// for a window whose allocation was tried.
TEST(Console, ReportsTheMissingPlanesOfATriedWindow)
{
    console_streams s;
    const console_sink own{s.own, true};
    wnd untried{};
    console_report_wnd(&own, &untried);
    EXPECT_EQ(contents(s.own), "");
    wnd w{};
    ASSERT_TRUE(wnd_alloc(&w, 32, 16, 0, 0, 1));
    console_report_wnd(&own, &w);
    EXPECT_EQ(contents(s.own), "");
    void* chroma = w.pwnd[2];
    w.pwnd[2] = nullptr;
    console_report_wnd(&own, &w);
    EXPECT_EQ(contents(s.own), "wnd_alloc - unable to allocate memory for wnd->pwnd[2]\r\n");
    w.pwnd[2] = chroma;
    wnd_free(&w);
}

} // namespace
