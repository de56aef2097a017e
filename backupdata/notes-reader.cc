// Notes (NoteStore.sqlite): notes joined to their bodies and folders, locked notes never
// decoded, notes in Recently Deleted flagged.
#include <algorithm>

#include "backupdata/more-data-sql.h"

namespace kelvarn::exports {

using namespace more;

// A table without ZNOTEDATA gives an empty list, because only rows that link to note data count as
// notes.
Records read_notes(const std::filesystem::path& path) {
  OpenDb db(path);
  const auto c = db.cols("ZICCLOUDSYNCINGOBJECT");
  if (!c.count("ZNOTEDATA")) return {};
  const auto data_cols = db.cols("ZICNOTEDATA");
  // Bodies are joined only when ZICNOTEDATA has both columns. Otherwise column 7 is NULL and the
  // text falls back to the snippet.
  const bool bodies = data_cols.count("ZDATA") && data_cols.count("Z_PK");
  const bool folders = c.count("ZFOLDER") > 0;
  const std::string title = pick(c, {"ZTITLE1", "ZTITLE"});
  const std::string folder_title = pick(c, {"ZTITLE2", "ZTITLE"});
  const std::string modified = pick(c, {"ZMODIFICATIONDATE1", "ZMODIFICATIONDATE"});
  const std::string created = pick(c, {"ZCREATIONDATE3", "ZCREATIONDATE1", "ZCREATIONDATE"});
  const std::string locked = pick(c, {"ZISPASSWORDPROTECTED"});
  const std::string snippet = pick(c, {"ZSNIPPET"});
  const std::string marked = pick(c, {"ZMARKEDFORDELETION"});
  const std::string folder_type = pick(c, {"ZFOLDERTYPE"});

  // Fixed column order read by index below: 0 id, 1 title, 2 snippet, 3 modified, 4 created, 5
  // locked, 6 marked, 7 body, 8 folder title, 9 folder type. A missing column is selected as NULL.
  std::string sql = "SELECT n.Z_PK, " + sel(title, "n.") + ", " + sel(snippet, "n.") + ", " + sel(modified, "n.") +
                    ", " + sel(created, "n.") + ", " + sel(locked, "n.") + ", " + sel(marked, "n.") + ", " +
                    (bodies ? "d.ZDATA" : "NULL") + ", " + (folders ? sel(folder_title, "f.") : "NULL") + ", " +
                    (folders ? sel(folder_type, "f.") : "NULL") + " FROM ZICCLOUDSYNCINGOBJECT n";
  if (bodies) sql += " LEFT JOIN ZICNOTEDATA d ON n.ZNOTEDATA = d.Z_PK";
  // Folders sit in the same table, hence the self-join on ZFOLDER.
  if (folders) sql += " LEFT JOIN ZICCLOUDSYNCINGOBJECT f ON n.ZFOLDER = f.Z_PK";
  sql += " WHERE n.ZNOTEDATA IS NOT NULL";

  Records out;
  guarded(db, [&] {
    Statement st(db.db(), sql);
    while (st.step()) {
      const bool is_locked = flag(st, 5);
      std::string body;
      // A locked note's body is never passed to note_text.
      if (!is_locked && !st.is_null(7)) body = note_text(st.bytes(7));
      const std::string t = text_of(st, 1);
      const std::string snip = cut(text_of(st, 2), 140);
      const std::string folder = text_of(st, 8);
      std::string shown_title = t;
      // Without a stored title, the first line of the body, cut to 80 code points, is shown
      // instead.
      if (shown_title.empty() && !body.empty()) shown_title = cut(body.substr(0, body.find('\n')), 80);
      if (shown_title.empty()) shown_title = "Note";
      // A note counts as deleted when it is marked for deletion, its folder's type is 1, or its
      // folder is titled "Recently Deleted".
      const bool deleted = flag(st, 6) || (!st.is_null(9) && st.integer(9) == 1) || folder == "Recently Deleted";
      Record r;
      r["id"] = st.integer(0);
      r["title"] = shown_title;
      r["folder"] = folder;
      r["snippet"] = snip;
      // Text comes from the body, else the lock notice for a locked note, else the snippet.
      r["text"] = !body.empty() ? body : is_locked ? std::string(LOCKED_NOTE_TEXT) : snip;
      auto m = mac_time(st.number(3));
      auto cr = mac_time(st.number(4));
      r["modified"] = m ? Record(*m) : Record(nullptr);
      r["created"] = cr ? Record(*cr) : Record(nullptr);
      r["locked"] = is_locked;
      r["deleted"] = deleted;
      out.push_back(std::move(r));
    }
    return 0;
  });
  // Newest first; undated notes last. The ISO texts sort as times within one zone.
  std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    const bool ha = a["modified"].is_string(), hb = b["modified"].is_string();
    // Dated notes come before undated ones. Two undated notes compare false, so stable_sort keeps
    // their order.
    if (ha != hb) return ha;
    return ha && a["modified"].get<std::string>() > b["modified"].get<std::string>();
  });
  return out;
}

}  // namespace kelvarn::exports
