// The outside OCR engine (tesseract): finding it, running it on an image file and reading its
// tab-separated word table. Per-process state: the engine path (searched once, under a lock, as
// request threads ask for it too) and the last OCR error (unguarded: extraction runs one file at
// a time per worker process, and in the main process under the preview's document lock).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/doc.h"
#include "extract/options.h"

namespace qlm {

// What one engine run recognised: the image size in pixels (from the engine's page row), the
// words with coordinates as fractions of that size, and the lines joined with line feeds.
struct OcrResult {
  double w = 0, h = 0;
  std::vector<OcrWord> words;
  std::string text;
};

constexpr double OCR_TIMEOUT_S = 120;

// The tesseract executable to use, or nothing when none is found. Searched on the first call in
// the process; the answer (also "none") holds for the rest of it.
std::optional<std::filesystem::path> tesseract_path();

// Runs the engine once on an image file. Nothing on failure, with last_ocr_error() giving the
// reason; with no engine, nothing and the last error left as it was. Throws ValueError when the
// engine's table has a page or word row whose size or box fields are not numbers.
std::optional<OcrResult> run_tesseract(const std::filesystem::path& image, const Options& options);

// The failure message of the most recent engine run in this process; nothing after a success.
const std::optional<std::string>& last_ocr_error();

// True when the most recent engine run failed in a way that may pass by itself: the engine was
// ended by a signal it was not sent for its time limit (killed from outside), or could not be
// started at all. False after a success, a time-out, or a failure the engine reported itself.
bool last_ocr_transient();

// The languages the engine has (its "--list-langs" answer, one name a line after the heading),
// in its order. Throws Error("RuntimeError", ...) when no engine is found or it cannot list them.
std::vector<std::string> ocr_languages();

// Checks an `ocr_lang` value ("eng", or several joined by "+", as the engine takes them) against
// `have`. Throws Error("ValueError", "setting ocr_lang: unknown language 'xyz'; the OCR program
// has: eng, osd") for the first name that is not there.
void check_ocr_lang(const std::string& lang, const std::vector<std::string>& have);

// Page images for the engine live in a private folder (owner-only, 0700) in the system's
// temporary folder, "qlm-ocr-<pid>-XXXXXX", one per application process: the main process makes
// it at start (prepare_ocr_folder) and its extraction workers, told through the environment
// variable OCR_FOLDER_ENV, put their images there. A process that was not told makes one of its
// own on first use.
extern const char* const OCR_FOLDER_ENV;

// This process's private folder for page images, made on first use. Thread-safe. Throws
// Error("OSError", ...) when it cannot be made.
std::filesystem::path ocr_folder();

// At the start of the application: removes the folders (and their images) left by processes that
// have ended, and page images of the older form "<temp>/qlm-ocr-XXXXXX.png", all only when owned
// by this user; then makes this process's folder and names it in the environment for the workers
// it starts. Call before any thread starts. Failures to remove are ignored.
void prepare_ocr_folder();

// Removes this process's folder with whatever it still holds (at the end of the application); a
// later image would make a new one. Failures are ignored.
void remove_ocr_folder();

// A new empty owner-only file "<ocr_folder()>/page-XXXXXX.png", removed when this goes out of
// scope.
class TempPng {
 public:
  TempPng();
  ~TempPng();
  TempPng(const TempPng&) = delete;
  TempPng& operator=(const TempPng&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// --- Pieces of the above, exposed for tests -------------------------------------------------

// The candidate files in search order: "tesseract/tesseract.exe" and "tesseract/tesseract" under
// the packaged resource folder (when given) and under the app folder, the "tesseract" program
// found on `path_list`, then the usual install locations.
std::vector<std::filesystem::path> _tesseract_candidates(
    const std::optional<std::filesystem::path>& resource_dir, const std::filesystem::path& app_dir,
    const std::string& path_list);

// The first candidate that exists as a regular file, or nothing.
std::optional<std::filesystem::path> _first_file(const std::vector<std::filesystem::path>& files);

// Replaces the engine that tesseract_path() answers for the rest of the process (nothing: no
// engine). Tests use it to run a scripted engine.
void _set_tesseract_path(std::optional<std::filesystem::path> engine);

// run_tesseract with an explicit engine and time limit.
std::optional<OcrResult> _run_engine(const std::filesystem::path& engine,
                                     const std::filesystem::path& image, const Options& options,
                                     double timeout_s = OCR_TIMEOUT_S);

// The languages in a "--list-langs" answer.
std::vector<std::string> _read_lang_list(std::string_view out);

// Reads the engine's standard output; on an unusable table sets the last OCR error and gives
// nothing.
std::optional<OcrResult> _read_tsv(std::string_view out);

}  // namespace qlm
