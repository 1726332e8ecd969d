#include "core/writer.h"

#include "core/schema.h"
#include "extract/doc.h"
#include "extract/formats.h"
#include "extract/plain_text.h"
#include "util/utf8.h"
#include "util/wide.h"

namespace qlm {
namespace {

constexpr size_t SEG_CHARS = 1200;

std::string _words_json(const std::vector<OcrWord>& words) {
  Json arr = Json::array();
  for (const auto& w : words) arr.push_back({w.text, w.x0, w.y0, w.x1, w.y1});
  return to_json_compact(arr);
}

}  // namespace

std::string name_body(const std::string& rel) {
  std::string out;
  bool in_run = false;
  for (char c : rel) {
    if (c == '\\' || c == '/' || c == '_' || c == '.' || c == '-') {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

FileLayout::FileLayout(const WriteTxn& t)
    : db_(t.db()),
      file_(db_, sql::FILE_ADD),
      seg_(db_, sql::SEG_ADD),
      range_(db_, sql::FILE_SET_SEGS) {}

long long FileLayout::begin(const NewFile& f) {
  const std::filesystem::path file = path_of(f.rel).filename();
  const std::string name = text_of(file);
  Value error = nullptr;
  if (f.error) error = *f.error;
  file_.reset();
  file_.bind_all({f.id, f.root_id, f.rel, name, file_ext(file), f.type, f.size, f.mtime, f.kind,
                  f.pages, f.status, error});
  file_.run();
  id_ = db_.last_rowid();
  lo_ = hi_ = _seg(name_body(f.rel), -1);
  return id_;
}

void FileLayout::add(const std::string& body, long long loc) { hi_ = _seg(body, loc); }

void FileLayout::end() {
  range_.reset();
  range_.bind_all({lo_, hi_, id_});
  range_.run();
}

long long FileLayout::_seg(const std::string& body, long long loc) {
  seg_.reset();
  seg_.bind_all({body, id_, loc});
  seg_.run();
  return db_.last_rowid();
}

WriteCounts SegmentWriter::write(const std::vector<BatchEntry>& batch) {
  WriteCounts counts;
  if (batch.empty()) return counts;
  store_.write([&](WriteTxn& t) {
    Db& d = t.db();
    Stmt root_exists(d, sql::ROOT_EXISTS);
    FileLayout layout(t);
    Stmt ins_ocr(d, sql::OCR_PUT);
    Stmt ins_reread(d, sql::REREAD_PUT);

    Stmt old_row(d, sql::FILE_SEGS);
    Stmt next_id(d, sql::FILE_NEXT_ID);
    for (const auto& e : batch) {
      // A re-indexed file gets a new id, never its old one back: taken while the old row still
      // holds its place, so caches keyed by id cannot serve the previous content.
      Value new_id = nullptr;
      if (e.old) {
        // The row as it stands now, not as the scan saw it: a root removed meanwhile has taken
        // it away, and its old segment rowids may belong to another file by now.
        old_row.reset();
        old_row.bind(1, e.old->id);
        if (old_row.step()) {
          auto lo = old_row.opt_int64(0), hi = old_row.opt_int64(1);
          old_row.reset();
          next_id.reset();
          next_id.step();
          new_id = next_id.int64(0);
          next_id.reset();
          Store::_delete_file(t, e.old->id, lo, hi);
        }
      }
      // A root removed while the run was going takes its files with it: nothing of it is
      // written back.
      root_exists.reset();
      root_exists.bind(1, e.root_id);
      if (!root_exists.step()) continue;

      const WorkerResult& r = e.result;
      const bool failed = r.error && !r.error->empty();
      std::optional<std::string> error_text;
      if (failed)
        error_text = *r.error;
      else if (r.notice)
        error_text = *r.notice;

      const long long id =
          layout.begin({new_id, e.root_id, e.rel, e.scan.type, e.scan.size, e.scan.mtime,
                        r.kind.empty() ? "flow" : r.kind, failed ? 0LL : r.pages,
                        failed ? "error" : "ok", error_text});
      ++counts.added;
      if (failed) ++counts.errors;

      const std::vector<std::string> none;
      const auto& texts = failed ? none : r.texts;
      if (r.kind == "paged") {
        for (size_t i = 0; i < texts.size(); ++i)
          if (!is_blank(texts[i])) layout.add(texts[i], static_cast<long long>(i));
      } else {
        const bool slides = e.scan.type == "slides";
        std::string group;
        long long group_loc = -1;
        size_t group_chars = 0;
        bool open = false;
        for (size_t i = 0; i < texts.size(); ++i) {
          if (!open) {
            group_loc = static_cast<long long>(i);
            group.clear();
            group_chars = 0;
            open = true;
          } else {
            group += '\n';
          }
          group += texts[i];
          group_chars += utf8_length(texts[i]);
          if (slides || group_chars >= SEG_CHARS) {
            layout.add(group, group_loc);
            open = false;
          }
        }
        if (open && !is_blank(group)) layout.add(group, group_loc);
      }
      layout.end();

      // What decides when this file is read again although it has not changed.
      const bool uses_ocr = !failed && r.uses_ocr;
      if (uses_ocr || failed || r.ocr_failed || r.transient) {
        Value ocr = nullptr, fail = nullptr;
        if (uses_ocr) ocr = e.ocr_key;
        if (failed || r.ocr_failed) fail = e.fail_key;
        ins_reread.reset();
        ins_reread.bind_all({id, ocr, fail, r.transient ? 1LL : 0LL});
        ins_reread.run();
      }
      if (!failed) {
        for (const auto& p : r.ocr) {
          ins_ocr.reset();
          ins_ocr.bind_all({id, static_cast<long long>(p.page), p.w, p.h, _words_json(p.words)});
          ins_ocr.run();
        }
      }
    }
  });
  return counts;
}

}  // namespace qlm
