#include "core/writer.h"

#include "extract/extract.h"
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

WriteCounts SegmentWriter::write(const std::vector<BatchEntry>& batch) {
  WriteCounts counts;
  if (batch.empty()) return counts;
  store_.write([&](WriteTxn& t) {
    Db& d = t.db();
    Stmt root_exists(d, "SELECT 1 FROM roots WHERE id=?");
    Stmt ins_file(d,
                  "INSERT INTO files(id, root_id, rel, name, ext, type, size, mtime, kind, pages, "
                  "status, error) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
    Stmt ins_seg(d, "INSERT INTO segs(body, file_id, loc) VALUES(?,?,?)");
    Stmt set_range(d, "UPDATE files SET seg_lo=?, seg_hi=? WHERE id=?");
    Stmt ins_ocr(d, "INSERT OR REPLACE INTO ocr VALUES(?,?,?,?,?)");
    Stmt ins_reread(d, "INSERT INTO reread VALUES(?,?,?,?)");

    Stmt old_row(d, "SELECT seg_lo, seg_hi FROM files WHERE id=?");
    Stmt next_id(d, "SELECT MAX(id)+1 FROM files");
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
      std::string name = text_of(path_of(e.rel).filename());
      Value error_text = nullptr;
      if (failed)
        error_text = *r.error;
      else if (r.notice)
        error_text = *r.notice;

      ins_file.reset();
      ins_file.bind_all({new_id, e.root_id, e.rel, name, file_ext(name), e.scan.type, e.scan.size,
                         e.scan.mtime, r.kind.empty() ? std::string("flow") : r.kind,
                         failed ? 0LL : r.pages, std::string(failed ? "error" : "ok"), error_text});
      ins_file.run();
      const long long id = d.last_rowid();
      ++counts.added;
      if (failed) ++counts.errors;

      auto add_seg = [&](const std::string& body, long long loc) {
        ins_seg.reset();
        ins_seg.bind_all({body, id, loc});
        ins_seg.run();
        return d.last_rowid();
      };
      const long long lo = add_seg(name_body(e.rel), -1);
      long long hi = lo;
      const std::vector<std::string> none;
      const auto& texts = failed ? none : r.texts;
      if (r.kind == "paged") {
        for (size_t i = 0; i < texts.size(); ++i)
          if (!is_blank(texts[i])) hi = add_seg(texts[i], static_cast<long long>(i));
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
            hi = add_seg(group, group_loc);
            open = false;
          }
        }
        if (open && !is_blank(group)) hi = add_seg(group, group_loc);
      }
      set_range.reset();
      set_range.bind_all({lo, hi, id});
      set_range.run();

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
