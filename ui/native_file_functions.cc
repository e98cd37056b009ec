// The page's file and directory functions. Every one that takes a path
// first makes the program directory current, so relative paths are
// relative to it. Failures carry Windows last-error numbers.
#include <string>

#include "platform/process.h"
#include "platform/shell_files.h"
#include "ui/file_dialogs.h"
#include "ui/native_functions.h"

namespace ui {

namespace {

// The path argument, read after entering the program directory.
std::string pathArgument(const NativeCall& call, int index) {
  // The current directory is set just before the path is read, so the platform call that follows
  // resolves a relative path against the program directory.
  enterProgramDirectory();
  return call.text(index);
}

jsValue fileResult(NativeCall& call, const platform::FileResult& result) {
  return call.object({{"success", result.success}, {"error", static_cast<double>(result.error)}});
}

// The file's bytes go out through call.object as a string field, so bytes that are not well-formed
// UTF-8 become U+FFFD and the page sees the text only up to the first NUL byte.
jsValue readToFile(NativeCall& call) {
  std::string bytes;
  const platform::FileResult result = platform::readWholeFile(pathArgument(call, 0), &bytes);
  return call.object({{"success", result.success}, {"error", static_cast<double>(result.error)}, {"text", bytes}});
}
// Fallback result {success: false, error: 87, text: ""}.
jsValue readToFileDefault(NativeCall& call) { return call.failedCheck({"text"}); }

jsValue writeToFile(NativeCall& call) {
  // The path is read into a local first, which enters the program directory before the content
  // argument is read and the write runs.
  const std::string path = pathArgument(call, 0);
  return fileResult(call, platform::writeWholeFile(path, call.text(1)));
}

jsValue writeToFileEnd(NativeCall& call) {
  const std::string path = pathArgument(call, 0);
  return fileResult(call, platform::appendToFile(path, call.text(1)));
}

// Only the success flag of the platform result reaches the page; its error number is dropped.
jsValue delFile(NativeCall& call) { return call.boolValue(platform::deleteFile(pathArgument(call, 0)).success); }
jsValue createDir(NativeCall& call) { return call.boolValue(platform::createDirectories(pathArgument(call, 0))); }
jsValue delDir(NativeCall& call) { return call.boolValue(platform::deleteDirectoryTree(pathArgument(call, 0))); }
jsValue getRunFileName(NativeCall& call) { return call.string(platform::programFileName()); }
jsValue getRunDir(NativeCall& call) { return call.string(platform::programDirectory()); }

// The size is sent as a double, exact for sizes up to 2^53 bytes.
jsValue getFileSize(NativeCall& call) {
  const platform::FileSize size = platform::fileSizeOf(pathArgument(call, 0));
  return call.object({{"success", size.success},
                      {"error", static_cast<double>(size.error)},
                      {"len", static_cast<double>(size.size)}});
}
jsValue getFileSizeDefault(NativeCall& call) { return call.failedCheck({"len"}); }

jsValue checkFileExist(NativeCall& call) { return call.boolValue(platform::pathExists(pathArgument(call, 0))); }
jsValue checkDirExist(NativeCall& call) { return call.boolValue(platform::directoryExists(pathArgument(call, 0))); }
// The folder argument is a number read as ToInt32 and passed to the platform unchanged; no
// directory is entered because there is no path.
jsValue getSpecialDir(NativeCall& call) { return call.string(platform::knownFolder(call.integer(0))); }
jsValue getFileAttr(NativeCall& call) { return call.intValue(platform::fileAttributes(pathArgument(call, 0))); }

// The dialogs answer with JSON text; the chooser blocks this call (and the
// page) while the UI thread keeps serving everything else.
jsValue fileOpenDialog(NativeCall& call) {
  // The argument text goes to the dialog as is and the dialog opens in the program directory; its
  // JSON answer is returned as a string.
  return call.string(runOpenDialog(call.text(0), platform::programDirectory()));
}
jsValue fileSaveDialog(NativeCall& call) {
  return call.string(runSaveDialog(call.text(0), platform::programDirectory()));
}
// A call failing the check gets the dialogs' own error text for code 87 instead of a result
// object.
jsValue dialogDefault(NativeCall& call) { return call.string(dialogError(kInvalidParameter)); }

// The declared count only sets the function's length in the engine; the check string alone decides
// which arguments are required, so eWriteToFile, declared 3, needs two strings.
constexpr NativeFunction kFileFunctions[] = {
    {"eReadToFile", 2, "s", readToFile, readToFileDefault},
    {"eWriteToFile", 3, "ss", writeToFile, failedCheckResult},
    {"eWriteToFileEnd", 3, "ss", writeToFileEnd, failedCheckResult},
    {"eDelFile", 2, "s", delFile, falseResult},
    {"eCreateDir", 2, "s", createDir, falseResult},
    {"eDelDir", 1, "s", delDir, falseResult},
    {"eGetRunFileName", 1, "", getRunFileName, emptyTextResult},
    {"eGetRunDir", 1, "", getRunDir, emptyTextResult},
    {"eGetFileSize", 2, "s", getFileSize, getFileSizeDefault},
    {"eCheckFileExist", 2, "s", checkFileExist, falseResult},
    {"eCheckDirExist", 2, "s", checkDirExist, falseResult},
    {"eGetSpecialDir", 2, "n", getSpecialDir, emptyTextResult},
    {"eGetFileAttr", 2, "s", getFileAttr, zeroResult},
    {"eFileOpenDialog", 2, "s", fileOpenDialog, dialogDefault},
    {"eFileSaveDialog", 2, "s", fileSaveDialog, dialogDefault},
};

}  // namespace

std::span<const NativeFunction> fileFunctions() { return kFileFunctions; }

}  // namespace ui
