#include "extract/cfb.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <mutex>

#include "util/error.h"

namespace qlm {
namespace {

struct Unref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
using InputPtr = std::unique_ptr<GsfInput, Unref>;
using InfilePtr = std::unique_ptr<GsfInfile, Unref>;

// Takes a GError's message and frees it.
std::string _message(GError* err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

void _quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Once per process. libgsf warns on standard error about every damaged container it meets; the
// readers already answer such a file with a fallback, so the warnings would only flood the log.
void _init() {
  static std::once_flag once;
  std::call_once(once, [] {
    gsf_init();
    const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE);
    for (const char* domain : {"libgsf", "libgsf:msole"})
      g_log_set_handler(domain, levels, _quiet, nullptr);
  });
}

}  // namespace

struct CompoundFile::Impl {
  InputPtr file;
  InfilePtr root;
};

CompoundFile::CompoundFile(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  _init();
  GError* err = nullptr;
  impl_->file.reset(gsf_input_stdio_new(path.c_str(), &err));
  if (!impl_->file)
    throw Error("OSError", _message(err, "cannot open file") + ": " + path.string());
  impl_->root.reset(gsf_infile_msole_new(impl_->file.get(), &err));
  if (!impl_->root) throw Error("CompoundFileError", _message(err, "not a compound file"));
}

CompoundFile::~CompoundFile() = default;

bool CompoundFile::has(const std::string& name) const {
  InputPtr child(gsf_infile_child_by_name(impl_->root.get(), name.c_str()));
  return child != nullptr;
}

std::optional<std::string> CompoundFile::read(const std::string& name, long long limit) const {
  InputPtr child(gsf_infile_child_by_name(impl_->root.get(), name.c_str()));
  if (!child) return std::nullopt;
  if (GSF_IS_INFILE(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) >= 0)
    return std::nullopt;  // a storage, not a stream
  // A stream's claimed size is only a claim: it never exceeds what the file holds.
  const long long claimed = gsf_input_size(child.get());
  const long long whole = gsf_input_size(impl_->file.get());
  const long long want = std::max(0LL, std::min({claimed, limit, whole}));
  std::string out(static_cast<size_t>(want), '\0');
  constexpr long long CHUNK = 1 << 16;
  for (long long at = 0; at < want;) {
    const long long n = std::min(CHUNK, want - at);
    if (!gsf_input_read(child.get(), static_cast<size_t>(n),
                        reinterpret_cast<guint8*>(out.data() + at)))
      throw Error("CompoundFileError", "stream " + name + " cannot be read");
    at += n;
  }
  return out;
}

}  // namespace qlm
