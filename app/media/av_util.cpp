/*
 * Log lines from FFmpeg arrive through a callback that keeps the newest error in one shared
 * string; av_reason joins it to an error code's text and empties it.
 */
#include "app/media/av_util.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Decoder threads log too: the line is guarded.
std::mutex last_error_lock;
std::string last_error;

void keep_error_line(void* avcl, int level, const char* fmt, va_list args)
{
    // FFmpeg's levels fall as severity rises, so fatal and panic lines pass too.
    if (level > AV_LOG_ERROR)
        return;
    char line[512];
    int prefix = 0;   // without the "[mov,mp4,... @ 0x...] " that names the object, not the fault
    av_log_format_line2(avcl, level, fmt, args, line, sizeof(line), &prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    std::lock_guard<std::mutex> hold(last_error_lock);
    last_error = text;
}

} // namespace

void av_messages_capture()
{
    av_log_set_callback(keep_error_line);
    std::lock_guard<std::mutex> hold(last_error_lock);
    last_error.clear();
}

std::string av_reason(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof(text));
    std::string reason(text);
    std::lock_guard<std::mutex> hold(last_error_lock);
    if (!last_error.empty() && last_error != reason)
        reason += " (" + last_error + ")";
    // Each line is used once: a later failure that logs nothing must not be given this one as its
    // cause.
    last_error.clear();
    return reason;
}

