// Names the program and the web extension agree on besides the frames.
//
// Fixed operations: an EVAL whose script text is one of these names (they
// start with \x01, which no script can start with) runs the operation on
// the EVAL's arguments instead of compiling the text:
//   get    [object, key]               object[key]
//   set    [object, key, value]        object[key] = value; undefined
//   object []                          a new {}
//   array  []                          a new []
//   call   [function, this, args...]   Reflect.apply(function, this, args)
//   string [value]                     `${value}`, "" when that throws
//   handles []                         how many handles the page's table holds
//
// Native calls: a CALL's function id is the native's number (1, 2, ...),
// with kForeignFrame added when its frame is not of the virtual host.
//
// Notices: a CALL with function id 0 tells the program about the page:
//   cleared  the main frame has a new window object (a new document); the
//            program answers true when the page is the automated one
//            (wke.h, automation): the frame then gets `automation` when
//            it shows a page of the virtual host
//   automation-emit      [text] the automated page's automation.emit
//   automation-snapshot  []     the automated page's automation.snapshot
//   ready    the main frame's DOMContentLoaded
//   console  [level 1-5, text, source, line] a console message
//   open     [absolute URL, features text] the page calls window.open
//            (older senders give the URL only): the program answers
//            true when it made a window for it (WebKit then asks for that
//            window while the page waits), false to refuse (open gives null)
//
// Plain constants: any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace bridge::op {

inline constexpr char kMarker = '\x01';
inline constexpr std::string_view kGet = "\x01" "get";
inline constexpr std::string_view kSet = "\x01" "set";
inline constexpr std::string_view kObject = "\x01" "object";
inline constexpr std::string_view kArray = "\x01" "array";
inline constexpr std::string_view kCall = "\x01" "call";
inline constexpr std::string_view kString = "\x01" "string";
inline constexpr std::string_view kHandles = "\x01" "handles";

inline constexpr std::uint32_t kNoticeFunction = 0;
// Set in a CALL's function id (above the native's own id) when the frame
// the native belongs to no longer shows a page of the virtual host: the
// program then acts for no such call.
inline constexpr std::uint32_t kForeignFrame = 0x80000000u;
inline constexpr std::string_view kCleared = "cleared";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kConsole = "console";
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kAutomationEmit = "automation-emit";
inline constexpr std::string_view kAutomationSnapshot = "automation-snapshot";

}  // namespace bridge::op
