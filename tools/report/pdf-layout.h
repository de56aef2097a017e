// A small page-layout layer over cairo's PDF surface and Pango: paragraphs of Pango
// markup that wrap, tables with fixed column widths, images, spacers, blocks kept
// together on one page, page breaks and a footer drawn on every page. Only what the
// customer report needs; no library on Debian does flowing layout for cairo.
//
// Units are PostScript points (1/72 inch) throughout; y grows downwards from the top of
// the page, as in cairo.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::pdf {

inline constexpr double MM = 72.0 / 25.4;
inline constexpr double A4_WIDTH = 210 * MM;
inline constexpr double A4_HEIGHT = 297 * MM;

struct Colour {
  double r = 0, g = 0, b = 0;
  // 0xRRGGBB
  static constexpr Colour hex(std::uint32_t v) {
    return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
  }
  // "#RRGGBB", as Pango markup takes it.
  [[nodiscard]] std::string markup() const;
};

enum class Align { left, right, centre };
enum class VAlign { top, middle, bottom };

// The font families our styles name, mapped to installed faces: "Helvetica" is
// Liberation Sans (same metrics), followed by the faces that cover what it lacks (Arabic,
// Chinese, emoji), so every script a customer's name may hold renders as text.
[[nodiscard]] std::string font_families(std::string_view family);

struct ParagraphStyle {
  std::string family = "Helvetica";
  bool bold = false;
  double size = 10;
  Colour colour;
  double leading = 12;  // baseline to baseline
  double space_before = 0;
  double space_after = 0;
  Align align = Align::left;
};

class Block;
using BlockPtr = std::shared_ptr<Block>;

// Something that is laid out at a width and drawn at a position.
class Block {
 public:
  virtual ~Block() = default;
  // Height at `width`, without the space before and after.
  [[nodiscard]] virtual double height(double width) = 0;
  virtual void draw(cairo_t* cr, double x, double y, double width) = 0;
  [[nodiscard]] virtual double space_before() const { return 0; }
  [[nodiscard]] virtual double space_after() const { return 0; }
  // A block taller than what is left on the page may give the part that fits (first)
  // and the rest (second); nullopt when it cannot be split there.
  virtual std::optional<std::pair<BlockPtr, BlockPtr>> split(double width, double available);
  // Glyphs that no installed font has (drawn as boxes); 0 after a clean layout.
  [[nodiscard]] virtual int unknown_glyphs(double /*width*/) { return 0; }
};

// Markup (Pango's) that wraps at the block's width. Text from outside must be escaped
// (html_escape) before it goes in; markup that does not parse is shown as plain text
// with its tags removed, never dropped.
BlockPtr paragraph(std::string markup, const ParagraphStyle& style);
BlockPtr spacer(double height);
// A PNG image `width` points wide, its aspect ratio kept; nullptr (with `error` set) when
// the file is not a PNG image.
BlockPtr png_image(const std::string& path, double width, std::string* error = nullptr);
// Starts a new page here (nothing when already at the top of one).
BlockPtr page_break();
// The blocks on one page: moved as a whole to the next page when they do not fit.
BlockPtr keep_together(std::vector<BlockPtr> blocks);

struct CellStyle {
  double pad_left = 6, pad_right = 6, pad_top = 3, pad_bottom = 3;
  VAlign valign = VAlign::top;
  std::optional<Colour> background;
};

struct Cell {
  std::vector<BlockPtr> content;  // empty: an empty cell
  CellStyle style;
};

// A rule drawn in a table: under every row, under one row, or round the whole table.
struct Rule {
  double width = 0.5;
  Colour colour;
};

struct TableStyle {
  std::optional<Rule> row_rules;   // under every row
  std::optional<Rule> box;         // round the table
  std::optional<Rule> below;       // under the last row only
  // Rules under single cells (the signature lines): column -> rule.
  std::vector<std::pair<int, Rule>> cell_underlines;
};

class Table : public Block {
 public:
  Table(std::vector<double> column_widths, std::vector<std::vector<Cell>> rows, TableStyle style);
  double height(double width) override;
  void draw(cairo_t* cr, double x, double y, double width) override;
  std::optional<std::pair<BlockPtr, BlockPtr>> split(double width, double available) override;
  int unknown_glyphs(double width) override;

 private:
  double row_height(std::size_t row);
  std::vector<double> widths_;  // 0: what the other columns leave
  std::vector<double> resolved_;
  std::vector<std::vector<Cell>> rows_;
  TableStyle style_;
};

BlockPtr table(std::vector<double> column_widths, std::vector<std::vector<Cell>> rows, TableStyle style = {});

struct PageGeometry {
  double width = A4_WIDTH, height = A4_HEIGHT;
  double left = 18 * MM, right = 18 * MM, top = 14 * MM, bottom = 22 * MM;
};

struct DocumentInfo {
  std::string title;
  std::string author;
  std::string creator;
};

// Called for every page once its content is drawn; page numbers start at 1.
using PageCallback = std::function<void(cairo_t* cr, int page, const PageGeometry& geometry)>;

struct LayoutResult {
  int pages = 0;
  int unknown_glyphs = 0;
};

// Lays the blocks out top to bottom over as many pages as they need and writes the PDF
// to `path` (beside it first, then renamed, so a reader never sees half a file). Throws
// std::runtime_error when the file cannot be written.
LayoutResult write_pdf(const std::string& path, const std::vector<BlockPtr>& blocks, const PageGeometry& geometry,
                       const DocumentInfo& info, const PageCallback& footer);

// Draws one line of markup with its baseline at `baseline`; `x` is its left edge, or its
// right edge with Align::right. For footers.
void draw_line(cairo_t* cr, const std::string& markup, const ParagraphStyle& style, double x, double baseline);

}  // namespace kelvarn::pdf
