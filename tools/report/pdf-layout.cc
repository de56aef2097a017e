/*
 * Lays out and writes the PDF pages: each paragraph, spacer, image, table, page break or
 * kept-together group is a Block that reports its height at a given width, draws itself at a
 * position and may split in two at a page end. write_pdf takes the blocks from a queue, drawing
 * each where it fits, splitting or deferring it to a new page where it does not, and pushing the
 * remainders back on the front. Paragraphs lay out their Pango markup lazily, cache the layout per
 * width and share it between split pieces. All layouts use one shared Pango context, so measuring
 * and drawing agree.
 */
#include "tools/report/pdf-layout.h"

#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace kelvarn::pdf {
namespace fs = std::filesystem;

// Each channel is clamped to [0, 1] and rounded to 0..255, so r = 1, g = 0.5, b = 0 gives
// "#FF8000", since lround(127.5) is 128.
std::string Colour::markup() const {
  auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  // Eight bytes hold '#', six hex digits and the terminating NUL.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", byte(r), byte(g), byte(b));
  return buf;
}

std::string font_families(std::string_view family) {
  // The fall-back faces come after the main one, in the order Pango should try them:
  // DejaVu Sans has Arabic, Hebrew and most symbols, WenQuanYi Micro Hei Chinese,
  // Japanese and Korean, Noto Color Emoji the emoji.
  static constexpr std::string_view FALLBACK = ", DejaVu Sans, WenQuanYi Micro Hei";
  std::string main;
  // The main face is followed by the comma-separated fall-backs Pango tries in turn, so
  // "Helvetica" becomes "Liberation Sans, DejaVu Sans, WenQuanYi Micro Hei".
  if (family == "Helvetica" || family == "Arial" || family.empty()) main = "Liberation Sans";
  else main = std::string(family);
  return main + std::string(FALLBACK);
}

namespace {

// Deleter for the layouts held by unique_ptr and shared_ptr: it drops one GObject reference.
struct GFree {
  void operator()(void* p) const { g_object_unref(p); }
};

// One context for measuring and drawing: points as device units (72 dpi) and no hinting,
// so a text's width is the same whatever surface it ends up on.
PangoContext* context() {
  // Built once on first use and never freed; every layout made here borrows it.
  static PangoContext* ctx = [] {
    PangoContext* c = pango_font_map_create_context(pango_cairo_font_map_get_default());
    // At 72 dpi one Pango point is one cairo unit, so sizes and widths in points need no
    // conversion.
    pango_cairo_context_set_resolution(c, 72);
    pango_context_set_base_dir(c, PANGO_DIRECTION_LTR);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(c, options);
    cairo_font_options_destroy(options);
    return c;
  }();
  return ctx;
}

// pango_cairo_show_layout_line puts the line's baseline at the current point; save and restore
// keep that point and the path out of the caller's state.
void show_line(cairo_t* cr, PangoLayoutLine* line, double x, double baseline) {
  cairo_save(cr);
  cairo_move_to(cr, x, baseline);
  pango_cairo_show_layout_line(cr, line);
  cairo_restore(cr);
}

// Markup that does not parse is shown without its tags.
std::string strip_tags(std::string_view markup) {
  // Everything between '<' and '>' is dropped, and a lone '>' is dropped too; entities such as
  // "&amp;" stay as written. For example "<b>Hi</b> there" gives "Hi there".
  std::string out;
  bool in_tag = false;
  for (char c : markup) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) out += c;
  }
  return out;
}

// Byte ranges [begin, end) of emoji in UTF-8 text: pictographs, flags, keycaps, with
// their joiners, variation selectors, skin tones and tags.
std::vector<std::pair<int, int>> emoji_ranges(std::string_view text) {
  struct Cp {
    char32_t c;
    int begin, end;
  };
  std::vector<Cp> cps;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // The sequence length comes from the lead byte: 110xxxxx takes 2, 1110xxxx 3, 11110xxx 4; a
    // stray continuation byte or any other byte counts as a single code point of its own value.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken one byte at a time, so the loop never
    // reads past the end.
    if (i + static_cast<std::size_t>(len) > text.size()) len = 1;
    // The lead byte keeps its low 7 - len bits; for C3 A9 that is 0x03, then (0x03 << 6) | 0x29
    // gives U+00E9.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    cps.push_back({c, static_cast<int>(i), static_cast<int>(i) + len});
    i += static_cast<std::size_t>(len);
  }
  auto pictograph = [](char32_t c) { return c >= 0x1F000 && c <= 0x1FAFF; };
  // Code points that extend the emoji before them: zero-width joiner, emoji variation selector,
  // keycap mark, tag characters and the five skin-tone modifiers.
  auto joining = [](char32_t c) {
    return c == 0x200D || c == 0xFE0F || c == 0x20E3 || (c >= 0xE0020 && c <= 0xE007F) || (c >= 0x1F3FB && c <= 0x1F3FF);
  };
  std::vector<std::pair<int, int>> out;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i].c;
    bool next_vs = i + 1 < cps.size() && cps[i + 1].c == 0xFE0F;
    // Symbols and keycap bases are text unless a variation selector asks for the emoji.
    bool starts = pictograph(c) || (next_vs && ((c >= 0x2190 && c <= 0x2BFF) || c == '#' || c == '*' ||
                                                (c >= '0' && c <= '9') || c == 0x00A9 || c == 0x00AE));
    if (!starts) continue;
    // The cluster grows while the next code point is a joiner, or while the one before it was a
    // zero-width joiner, so the pictograph after a joiner belongs to the same emoji.
    std::size_t j = i + 1;
    while (j < cps.size() && (joining(cps[j].c) || (cps[j - 1].c == 0x200D && j < cps.size()))) ++j;
    // A range that starts exactly where the last one ended is merged into it, so a run of emoji
    // becomes one attribute span.
    if (!out.empty() && out.back().second == cps[i].begin) out.back().second = cps[j - 1].end;
    else out.emplace_back(cps[i].begin, cps[j - 1].end);
    // The loop resumes after the cluster's last code point, so no code point inside a cluster
    // starts a new range.
    i = j - 1;
  }
  return out;
}

// Emoji are drawn with the colour emoji face, named for them alone: in the general
// fall-back list that face would also take the digits (it has them, as keycap bases).
void mark_emoji(PangoLayout* layout) {
  // The ranges are byte offsets into the layout's text, which is what Pango attribute start and
  // end indices count.
  auto ranges = emoji_ranges(pango_layout_get_text(layout));
  if (ranges.empty()) return;
  PangoAttrList* attrs = pango_layout_get_attributes(layout);
  // The existing list holds the attributes parsed from the markup; the copy keeps them and adds
  // the emoji face on top.
  PangoAttrList* list = attrs ? pango_attr_list_copy(attrs) : pango_attr_list_new();
  for (const auto& [begin, end] : ranges) {
    PangoAttribute* a = pango_attr_family_new("Noto Color Emoji");
    a->start_index = static_cast<guint>(begin);
    a->end_index = static_cast<guint>(end);
    pango_attr_list_insert(list, a);
  }
  // The layout takes its own reference to the list, so the local one is released right after.
  pango_layout_set_attributes(layout, list);
  pango_attr_list_unref(list);
}

std::unique_ptr<PangoLayout, GFree> make_layout(const std::string& markup, const ParagraphStyle& style,
                                                std::optional<double> width) {
  // The layout is made on the shared context, so its metrics match every other layout's.
  std::unique_ptr<PangoLayout, GFree> layout(pango_layout_new(context()));
  PangoFontDescription* desc = pango_font_description_new();
  std::string families = font_families(style.family);
  pango_font_description_set_family(desc, families.c_str());
  pango_font_description_set_weight(desc, style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  // Absolute size is in device units, which are points here; a 10-point style gives 10 *
  // PANGO_SCALE.
  pango_font_description_set_absolute_size(desc, style.size * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), desc);
  pango_font_description_free(desc);
  // Without a width the text does not wrap; draw_line relies on this to get one line. Words longer
  // than the width break between characters.
  if (width) {
    pango_layout_set_width(layout.get(), static_cast<int>(std::floor(*width * PANGO_SCALE)));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  }
  pango_layout_set_alignment(layout.get(), style.align == Align::right    ? PANGO_ALIGN_RIGHT
                                           : style.align == Align::centre ? PANGO_ALIGN_CENTER
                                                                          : PANGO_ALIGN_LEFT);
  // Left-to-right paragraphs even when they start with Arabic, as the rest of the page.
  pango_layout_set_auto_dir(layout.get(), FALSE);
  GError* error = nullptr;
  // The markup is parsed once only to test it; pango_layout_set_markup has no error result, so bad
  // markup would otherwise not be caught.
  if (pango_parse_markup(markup.c_str(), -1, 0, nullptr, nullptr, nullptr, &error)) {
    pango_layout_set_markup(layout.get(), markup.c_str(), -1);
  } else {
    g_error_free(error);
    // Markup that fails to parse is shown as the text between its tags, so the paragraph is never
    // lost.
    std::string plain = strip_tags(markup);
    pango_layout_set_text(layout.get(), plain.c_str(), -1);
  }
  // The emoji face is added after the text is set, so it applies to the plain-text fall-back as
  // well.
  mark_emoji(layout.get());
  return layout;
}

// Where a line's baseline sits in its line box of `leading`: the glyphs (ascent to
// descent of the face) centred in the box.
double baseline_in_box(const ParagraphStyle& style) {
  constexpr double DESCENT = 0.212;  // Liberation Sans, in em
  // The glyph height (one em) is centred in the box and the baseline sits one descent above the
  // glyphs' bottom: with leading 12 and size 10 that is 12 - 1 - 2.12 = 8.88 below the box's top.
  return style.leading - (style.leading - style.size) / 2 - DESCENT * style.size;
}

void set_colour(cairo_t* cr, const Colour& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Lines [first, last) of one laid-out paragraph.
class ParagraphLines : public Block {
 public:
  // first and last are line indices into the whole paragraph's layout; head marks the piece
  // holding the first line, tail the one holding the last, and only those keep the paragraph's
  // space before and after.
  ParagraphLines(std::shared_ptr<std::string> markup, ParagraphStyle style, int first, int last, bool head, bool tail)
      : markup_(std::move(markup)), style_(std::move(style)), first_(first), last_(last), head_(head), tail_(tail) {}

  double height(double width) override { return lines(width) * style_.leading; }
  double space_before() const override { return head_ ? style_.space_before : 0; }
  double space_after() const override { return tail_ ? style_.space_after : 0; }

  // All lines of the full layout are walked, but only those in [first_, end) are drawn, each in
  // its own line box counted from this piece's first line.
  void draw(cairo_t* cr, double x, double y, double width) override {
    PangoLayout* layout = laid_out(width);
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    int index = 0;
    int end = last_ < 0 ? pango_layout_get_line_count(layout) : last_;
    do {
      if (index >= first_ && index < end) {
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        double baseline = y + (index - first_) * style_.leading + baseline_in_box(style_);
        set_colour(cr, style_.colour);
        // logical.x holds the alignment offset within the wrap width, so right and centred lines
        // move right by that amount.
        show_line(cr, line, x + static_cast<double>(logical.x) / PANGO_SCALE, baseline);
      }
      ++index;
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
  }

  // With available 30 and leading 12, two lines fit: of five lines the first piece takes lines
  // first_ to first_ + 2 and keeps the space before, the second takes the other three and the
  // space after. Nothing splits when not even one line fits or all of them do.
  std::optional<std::pair<BlockPtr, BlockPtr>> split(double width, double available) override {
    int total = lines(width);
    int fit = static_cast<int>(std::floor(available / style_.leading));
    if (fit < 1 || fit >= total) return std::nullopt;
    int end = first_ + total;
    auto a = std::make_shared<ParagraphLines>(markup_, style_, first_, first_ + fit, head_, false);
    auto b = std::make_shared<ParagraphLines>(markup_, style_, first_ + fit, end, false, tail_);
    // Both pieces share the layout already made at this width, so neither lays the paragraph out
    // again.
    a->layout_ = layout_;
    a->width_ = width_;
    b->layout_ = layout_;
    b->width_ = width_;
    return std::make_pair(BlockPtr(a), BlockPtr(b));
  }

  // Split pieces share one layout of the whole paragraph, so only the head piece reports its
  // unknown glyphs, and each paragraph is counted once.
  int unknown_glyphs(double width) override {
    return head_ ? pango_layout_get_unknown_glyphs_count(laid_out(width)) : 0;
  }

 private:
  // The layout is rebuilt only when the width differs exactly from the one it was made for; width_
  // starts at -1, so the first call always builds it.
  PangoLayout* laid_out(double width) {
    if (!layout_ || width_ != width) {
      layout_ = std::shared_ptr<PangoLayout>(make_layout(*markup_, style_, width).release(), GFree());
      width_ = width;
    }
    return layout_.get();
  }
  // Line count clamped to this piece: for first_ 2 and last_ -1 in a five-line layout it is 3; it
  // never goes below 0.
  int lines(double width) {
    int count = pango_layout_get_line_count(laid_out(width));
    int end = last_ < 0 ? count : std::min(last_, count);
    return std::max(0, end - first_);
  }

  std::shared_ptr<std::string> markup_;
  ParagraphStyle style_;
  int first_, last_;  // last_ -1: to the end
  bool head_, tail_;
  // Shared rather than owned so that pieces from split carry the same layout.
  std::shared_ptr<PangoLayout> layout_;
  double width_ = -1;
};

class Spacer : public Block {
 public:
  explicit Spacer(double h) : h_(h) {}
  double height(double) override { return h_; }
  void draw(cairo_t*, double, double, double) override {}

 private:
  double h_;
};

class PageBreak : public Block {
 public:
  double height(double) override { return 0; }
  void draw(cairo_t*, double, double, double) override {}
};

// Owns the cairo surface it is given and destroys it when the block goes.
class Image : public Block {
 public:
  Image(cairo_surface_t* surface, double width) : surface_(surface), width_(width) {}
  ~Image() override { cairo_surface_destroy(surface_); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  // The image keeps its aspect ratio: a 400 by 300 pixel image 200 points wide is 150 points high.
  double height(double) override {
    return width_ * cairo_image_surface_get_height(surface_) / cairo_image_surface_get_width(surface_);
  }
  void draw(cairo_t* cr, double x, double y, double) override {
    double scale = width_ / cairo_image_surface_get_width(surface_);
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, surface_, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
  }

 private:
  cairo_surface_t* surface_;
  double width_;
};

// Nothing here splits; write_pdf moves it to a new page whole or, when taller than a page, unpacks
// its blocks into the flow.
class KeepTogether : public Block {
 public:
  explicit KeepTogether(std::vector<BlockPtr> blocks) : blocks_(std::move(blocks)) {}
  // Inner blocks are stacked like the page stacks blocks: each gap is the space after the previous
  // block plus the space before the next.
  double height(double width) override {
    double h = 0;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      if (i) h += blocks_[i - 1]->space_after() + blocks_[i]->space_before();
      h += blocks_[i]->height(width);
    }
    return h;
  }
  // The group's outer spacing is that of its first and last block, so it sits in the flow as they
  // would.
  double space_before() const override { return blocks_.empty() ? 0 : blocks_.front()->space_before(); }
  double space_after() const override { return blocks_.empty() ? 0 : blocks_.back()->space_after(); }
  void draw(cairo_t* cr, double x, double y, double width) override {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      if (i) y += blocks_[i - 1]->space_after() + blocks_[i]->space_before();
      blocks_[i]->draw(cr, x, y, width);
      y += blocks_[i]->height(width);
    }
  }
  int unknown_glyphs(double width) override {
    int n = 0;
    for (auto& b : blocks_) n += b->unknown_glyphs(width);
    return n;
  }
  [[nodiscard]] const std::vector<BlockPtr>& blocks() const { return blocks_; }

 private:
  std::vector<BlockPtr> blocks_;
};

void line(cairo_t* cr, const Rule& rule, double x0, double y0, double x1, double y1) {
  cairo_save(cr);
  set_colour(cr, rule.colour);
  cairo_set_line_width(cr, rule.width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Cells stack their content with the same gaps as the page and KeepTogether do; an empty cell has
// height 0.
double content_height(std::vector<BlockPtr>& blocks, double width) {
  double h = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) h += blocks[i - 1]->space_after() + blocks[i]->space_before();
    h += blocks[i]->height(width);
  }
  return h;
}

}  // namespace

// By default a block cannot be split and must move to the next page whole.
std::optional<std::pair<BlockPtr, BlockPtr>> Block::split(double, double) { return std::nullopt; }

// A new paragraph covers all of its lines (0 to -1) and is both head and tail, so it keeps both
// spaces.
BlockPtr paragraph(std::string markup, const ParagraphStyle& style) {
  return std::make_shared<ParagraphLines>(std::make_shared<std::string>(std::move(markup)), style, 0, -1, true, true);
}

BlockPtr spacer(double height) { return std::make_shared<Spacer>(height); }

BlockPtr png_image(const std::string& path, double width, std::string* error) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  // A surface of zero width or height is rejected too, since Image divides by the width.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_width(s) <= 0 ||
      cairo_image_surface_get_height(s) <= 0) {
    if (error) *error = cairo_status_to_string(cairo_surface_status(s));
    cairo_surface_destroy(s);
    return nullptr;
  }
  return std::make_shared<Image>(s, width);
}

BlockPtr page_break() { return std::make_shared<PageBreak>(); }

BlockPtr keep_together(std::vector<BlockPtr> blocks) { return std::make_shared<KeepTogether>(std::move(blocks)); }

Table::Table(std::vector<double> column_widths, std::vector<std::vector<Cell>> rows, TableStyle style)
    : widths_(std::move(column_widths)), rows_(std::move(rows)), style_(std::move(style)) {}

BlockPtr table(std::vector<double> column_widths, std::vector<std::vector<Cell>> rows, TableStyle style) {
  return std::make_shared<Table>(std::move(column_widths), std::move(rows), std::move(style));
}

// A column width of 0 takes what the others leave.
static std::vector<double> resolve_widths(const std::vector<double>& widths, double total) {
  // Example: widths {100, 0, 50} in 400 points leave 250 for the open column; two open columns
  // would get 125 each. When the fixed widths exceed the total, open columns get 0.
  double fixed = 0;
  int open = 0;
  for (double w : widths) {
    if (w > 0) fixed += w;
    else ++open;
  }
  std::vector<double> out = widths;
  for (double& w : out)
    if (w <= 0) w = open ? std::max(0.0, (total - fixed) / open) : 0;
  return out;
}

// Reads resolved_, so height, draw, split or unknown_glyphs must have set it for the current width
// first.
double Table::row_height(std::size_t row) {
  // Cell widths are fixed per table, so the row's height needs no table width.
  double h = 0;
  // Cells beyond the number of columns are ignored, here and in draw.
  for (std::size_t c = 0; c < rows_[row].size() && c < resolved_.size(); ++c) {
    Cell& cell = rows_[row][c];
    // The content width never drops below one point, even when the padding is wider than the
    // column.
    double inner = std::max(1.0, resolved_[c] - cell.style.pad_left - cell.style.pad_right);
    h = std::max(h, cell.style.pad_top + content_height(cell.content, inner) + cell.style.pad_bottom);
  }
  return h;
}

double Table::height(double width) {
  // resolved_ is recomputed on each entry point, since the table may be asked at a different
  // width.
  resolved_ = resolve_widths(widths_, width);
  double h = 0;
  for (std::size_t r = 0; r < rows_.size(); ++r) h += row_height(r);
  return h;
}

void Table::draw(cairo_t* cr, double x, double y, double width) {
  resolved_ = resolve_widths(widths_, width);
  double total_width = 0;
  for (double w : resolved_) total_width += w;
  std::vector<double> heights;
  // Row heights are computed once before the passes, so all three passes use the same row
  // positions.
  for (std::size_t r = 0; r < rows_.size(); ++r) heights.push_back(row_height(r));
  // Backgrounds first, then the contents, then the rules, so no shade covers a rule.
  for (int pass = 0; pass < 3; ++pass) {
    double ry = y;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      double h = heights[r];
      double cx = x;
      for (std::size_t c = 0; c < rows_[r].size() && c < resolved_.size(); ++c) {
        Cell& cell = rows_[r][c];
        double w = resolved_[c];
        // Shading fills the whole cell, padding included.
        if (pass == 0 && cell.style.background) {
          set_colour(cr, *cell.style.background);
          cairo_rectangle(cr, cx, ry, w, h);
          cairo_fill(cr);
        } else if (pass == 1) {
          double inner = std::max(1.0, w - cell.style.pad_left - cell.style.pad_right);
          double ch = content_height(cell.content, inner);
          double cy = ry + cell.style.pad_top;
          // room is the cell's inner height; content lower in the row than the cell's own height
          // gets the difference as free space, split in half for middle.
          double room = h - cell.style.pad_top - cell.style.pad_bottom;
          if (cell.style.valign == VAlign::middle) cy += (room - ch) / 2;
          else if (cell.style.valign == VAlign::bottom) cy += room - ch;
          for (std::size_t i = 0; i < cell.content.size(); ++i) {
            if (i) cy += cell.content[i - 1]->space_after() + cell.content[i]->space_before();
            cell.content[i]->draw(cr, cx + cell.style.pad_left, cy, inner);
            cy += cell.content[i]->height(inner);
          }
        } else if (pass == 2) {
          // Underlines are picked by column index, so a column's rule is drawn under that cell in
          // every row.
          for (const auto& [column, rule] : style_.cell_underlines)
            if (static_cast<std::size_t>(column) == c) line(cr, rule, cx, ry + h, cx + w, ry + h);
        }
        cx += w;
      }
      // The rule under every row spans the resolved columns' total width, which may differ from
      // the width given.
      if (pass == 2 && style_.row_rules) line(cr, *style_.row_rules, x, ry + h, x + total_width, ry + h);
      ry += h;
    }
    // After the rows, ry is the table's bottom, so the rule below and the box span exactly the
    // rows drawn.
    if (pass == 2) {
      if (style_.below) line(cr, *style_.below, x, ry, x + total_width, ry);
      if (style_.box) {
        cairo_save(cr);
        set_colour(cr, style_.box->colour);
        cairo_set_line_width(cr, style_.box->width);
        cairo_rectangle(cr, x, y, total_width, ry - y);
        cairo_stroke(cr);
        cairo_restore(cr);
      }
    }
  }
}

std::optional<std::pair<BlockPtr, BlockPtr>> Table::split(double width, double available) {
  resolved_ = resolve_widths(widths_, width);
  double h = 0;
  // Only whole rows move: rows are taken while the running height stays within available.
  std::size_t fit = 0;
  while (fit < rows_.size() && h + row_height(fit) <= available) h += row_height(fit++);
  // No split when even the first row does not fit, or when every row does.
  if (fit == 0 || fit == rows_.size()) return std::nullopt;
  std::vector<std::vector<Cell>> a(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(fit));
  std::vector<std::vector<Cell>> b(rows_.begin() + static_cast<std::ptrdiff_t>(fit), rows_.end());
  // Both halves keep the full style, so each piece on its page gets its own box and rule below.
  return std::make_pair(table(widths_, std::move(a), style_), table(widths_, std::move(b), style_));
}

// Cells are laid out at their inner width, the same width draw uses.
int Table::unknown_glyphs(double width) {
  resolved_ = resolve_widths(widths_, width);
  int n = 0;
  for (auto& row : rows_)
    for (std::size_t c = 0; c < row.size() && c < resolved_.size(); ++c) {
      double inner = std::max(1.0, resolved_[c] - row[c].style.pad_left - row[c].style.pad_right);
      for (auto& b : row[c].content) n += b->unknown_glyphs(inner);
    }
  return n;
}

void draw_line(cairo_t* cr, const std::string& markup, const ParagraphStyle& style, double x, double baseline) {
  auto layout = make_layout(markup, style, std::nullopt);
  // With no wrap width only the first line is drawn; text after a line break is left out.
  PangoLayoutLine* first = pango_layout_get_line_readonly(layout.get(), 0);
  PangoRectangle logical;
  pango_layout_line_get_extents(first, nullptr, &logical);
  double w = static_cast<double>(logical.width) / PANGO_SCALE;
  // The line's logical width moves x so that it is the right edge, or the centre, of the text.
  if (style.align == Align::right) x -= w;
  else if (style.align == Align::centre) x -= w / 2;
  set_colour(cr, style.colour);
  show_line(cr, first, x, baseline);
}

LayoutResult write_pdf(const std::string& path, const std::vector<BlockPtr>& blocks, const PageGeometry& g,
                       const DocumentInfo& info, const PageCallback& footer) {
  fs::path target(path);
  fs::path part = target;
  // The process id in the temporary name keeps two runs writing the same target apart.
  part += ".part-" + std::to_string(::getpid());
  cairo_surface_t* surface = cairo_pdf_surface_create(part.c_str(), g.width, g.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    std::string why = cairo_status_to_string(cairo_surface_status(surface));
    cairo_surface_destroy(surface);
    std::error_code ec;
    fs::remove(part, ec);
    throw std::runtime_error("cannot write " + path + ": " + why);
  }
  // Empty fields are left out of the PDF metadata.
  if (!info.title.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, info.title.c_str());
  if (!info.author.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR, info.author.c_str());
  if (!info.creator.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, info.creator.c_str());
  cairo_t* cr = cairo_create(surface);

  LayoutResult result;
  const double width = g.width - g.left - g.right;
  // limit is the y of the bottom margin; blocks must end above it.
  const double limit = g.height - g.bottom;
  double y = g.top;
  // At the top of a page no gap is added, so no page starts with a block's space before.
  bool at_top = true;
  double prev_after = 0;
  result.pages = 1;
  // The footer is drawn last on each page, over the content, and gets that page's number.
  auto end_page = [&] {
    if (footer) footer(cr, result.pages, g);
    cairo_show_page(cr);
  };
  auto new_page = [&] {
    end_page();
    ++result.pages;
    y = g.top;
    at_top = true;
    prev_after = 0;
  };

  std::deque<BlockPtr> queue(blocks.begin(), blocks.end());
  // Unknown glyphs are counted once over the original blocks, before any are split or requeued.
  for (auto& b : blocks) result.unknown_glyphs += b->unknown_glyphs(width);
  while (!queue.empty()) {
    BlockPtr block = queue.front();
    queue.pop_front();
    // A page break at the top of a page does nothing, so breaks never leave blank pages.
    if (dynamic_cast<PageBreak*>(block.get())) {
      if (!at_top) new_page();
      continue;
    }
    double gap = at_top ? 0 : prev_after + block->space_before();
    double h = block->height(width);
    // The hundredth of a point allows for rounding when heights add up to the limit exactly.
    if (y + gap + h <= limit + 0.01) {
      block->draw(cr, g.left, y + gap, width);
      y += gap + h;
      prev_after = block->space_after();
      at_top = false;
      continue;
    }
    auto* together = dynamic_cast<KeepTogether*>(block.get());
    // A group that does not fit goes to a new page and is tried again there.
    if (together && !at_top) {
      new_page();
      queue.push_front(block);
      continue;
    }
    if (together) {
      // Taller than a whole page: it flows after all.
      const auto& inner = together->blocks();
      // At the top of a page the group still does not fit, so its blocks go back to the queue
      // front in order and flow one by one.
      queue.insert(queue.begin(), inner.begin(), inner.end());
      continue;
    }
    // The first part fills the rest of this page; the remainder starts the next one.
    if (auto parts = block->split(width, limit - (y + gap))) {
      parts->first->draw(cr, g.left, y + gap, width);
      new_page();
      queue.push_front(parts->second);
      continue;
    }
    // A block that cannot split is tried again on a fresh page.
    if (!at_top) {
      new_page();
      queue.push_front(block);
      continue;
    }
    // Cannot fit even an empty page and cannot be split: drawn, cut by the page edge.
    block->draw(cr, g.left, y + gap, width);
    // The page is marked full and no longer at its top.
    y = limit;
    at_top = false;
  }
  // The last page still needs its footer and to be emitted.
  end_page();
  cairo_destroy(cr);
  // Finishing flushes the PDF to the file, so write errors show in the status only after this.
  cairo_surface_finish(surface);
  cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  std::error_code ec;
  if (status != CAIRO_STATUS_SUCCESS) {
    fs::remove(part, ec);
    throw std::runtime_error("cannot write " + path + ": " + cairo_status_to_string(status));
  }
  // The rename puts the finished file in place of the target in one step.
  fs::rename(part, target, ec);
  if (ec) {
    fs::remove(part, ec);
    throw std::runtime_error("cannot write " + path + ": " + ec.message());
  }
  return result;
}

}  // namespace kelvarn::pdf
