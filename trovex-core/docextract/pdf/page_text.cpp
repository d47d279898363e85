#include "trovex-core/docextract/pdf/page_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <limits>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/text.h"

#include "trovex-core/docextract/extract_document.h"
#include "trovex-core/docextract/pdf/flate_filter.h"
#include "trovex-core/docextract/pdf/page_tree.h"
#include "trovex-core/docextract/pdf/lexer.h"
#include "trovex-core/docextract/pdf/stream_data.h"

namespace trovex::pdf {
namespace {

// Content a page may make us interpret, forms run again each time included.
constexpr std::size_t kPageWorkLimit = 8 * kPdfStreamLimit;
constexpr int kFormDepthLimit = 12;
constexpr std::size_t kStateStackLimit = 256;
constexpr std::size_t kOperandLimit = 4096;
// Operands held before their operator, across all open arrays; arrays nest
// at most this deep (deeper ones are damage and skipped whole).
constexpr std::size_t kHeldOperandLimit = 65536;
constexpr std::size_t kArrayDepthLimit = 32;
// Room an operator's array operand starts with: a TJ array of a line's
// words and gaps then grows once or twice rather than from one item. At
// most kOperandLimit such arrays wait for one operator.
constexpr std::size_t kArrayReserve = 16;
// Open marked-content sequences followed; deeper ones are only counted.
constexpr std::size_t kMarkedContentLimit = 256;
// Directions of text: the four axis-aligned ones, then one per degree.
constexpr int kAxisDirections = 4;
constexpr int kDirections = kAxisDirections + 360;
// Glyphs to the right of one that are compared with it for a repeat.
constexpr std::size_t kRepeatWindow = 8;
// A glyph drawn again closer than this share of an em stands in the place
// of the first: no reader sees two.
constexpr float kInPlace = 0.02f;
// Bytes of a letter with the accents joined to it, beyond which it takes
// no more; a letter carries two or three at most.
constexpr std::size_t kAccentedLetterLimit = 16;
// Comparisons of bands and segments the column search may make for one
// reading direction of a page, beyond a few per segment; past it the
// remaining lines read line by line. A printed page needs a small fraction.
constexpr std::size_t kColumnSearchWork = 4'000'000;

struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  // This matrix applied first, then `m` (row-vector convention of PDF).
  Matrix then(const Matrix& m) const {
    return {a * m.a + b * m.c,       a * m.b + b * m.d,       c * m.a + d * m.c,
            c * m.b + d * m.d,       e * m.a + f * m.c + m.e, e * m.b + f * m.d + m.f};
  }
};

// The operators the interpreter acts on, and the keywords that are operands;
// every other operator only ends its operands.
enum class Op {
  kOther, kValue, kInlineImage,
  kShow, kNextLineShow, kSpacedShow, kShowArray,
  kMove, kMoveSetLeading, kNextLine, kTextMatrix, kBeginText, kFont,
  kCharSpace, kWordSpace, kHScale, kLeading, kRise,
  kSave, kRestore, kConcat, kXObject,
  kBeginMarked, kBeginMarkedProperties, kEndMarked,
};

// A keyword of up to four bytes as one number (keywords hold no NUL), so
// that finding the operator is one switch rather than a chain of string
// comparisons; longer keywords are 0.
constexpr std::uint32_t keyword_code(std::string_view keyword) {
  if (keyword.size() > 4) return 0;
  std::uint32_t code = 0;
  for (char c : keyword) code = code << 8 | static_cast<unsigned char>(c);
  return code;
}

Op operator_of(std::string_view keyword) {
  switch (keyword_code(keyword)) {
    case keyword_code("true"): case keyword_code("null"): return Op::kValue;
    case keyword_code("BI"): return Op::kInlineImage;
    case keyword_code("Tj"): return Op::kShow;
    case keyword_code("'"): return Op::kNextLineShow;
    case keyword_code("\""): return Op::kSpacedShow;
    case keyword_code("TJ"): return Op::kShowArray;
    case keyword_code("Td"): return Op::kMove;
    case keyword_code("TD"): return Op::kMoveSetLeading;
    case keyword_code("T*"): return Op::kNextLine;
    case keyword_code("Tm"): return Op::kTextMatrix;
    case keyword_code("BT"): return Op::kBeginText;
    case keyword_code("Tf"): return Op::kFont;
    case keyword_code("Tc"): return Op::kCharSpace;
    case keyword_code("Tw"): return Op::kWordSpace;
    case keyword_code("Tz"): return Op::kHScale;
    case keyword_code("TL"): return Op::kLeading;
    case keyword_code("Ts"): return Op::kRise;
    case keyword_code("q"): return Op::kSave;
    case keyword_code("Q"): return Op::kRestore;
    case keyword_code("cm"): return Op::kConcat;
    case keyword_code("Do"): return Op::kXObject;
    case keyword_code("BMC"): return Op::kBeginMarked;
    case keyword_code("BDC"): return Op::kBeginMarkedProperties;
    case keyword_code("EMC"): return Op::kEndMarked;
    default: return keyword == "false" ? Op::kValue : Op::kOther;
  }
}

struct GraphicsState {
  Matrix ctm;
  double char_space = 0, word_space = 0, hscale = 1, leading = 0, rise = 0, font_size = 0;
  std::shared_ptr<Font> font;
};

struct Operand {
  TokenKind kind = TokenKind::kEnd;
  double number = 0;
  std::string text;  // for an inline dictionary: its /ActualText, if any
  bool has_actual_text = false;
  std::vector<Operand> items;  // arrays
};

// One glyph with text, in the coordinates of its own reading direction.
struct Glyph {
  float x, y, x_end, size;
  float run_x;  // x of the first glyph its text operator placed
  std::uint32_t text_offset;
  std::uint16_t text_length;
  std::uint16_t direction;  // 0-3: quarter turns; then 4 + whole degrees
  std::uint32_t run;        // the text operator that placed it
  std::uint32_t object;     // the text object (BT ... ET) it stands in
  mutable bool dropped = false;  // drawn again over an earlier glyph
  bool backwards = false;        // mirrored: it advances against its line
};

// An open marked-content sequence whose /ActualText replaces its glyphs:
// the text stands where the first glyph does, the others are not text.
struct ActualText {
  std::string text;
  std::size_t depth;  // the sequence's nesting level
  bool placed = false;
  std::optional<std::uint32_t> glyph;  // the glyph that carries the text
};

// The reading direction of glyphs drawn along (a, b), and how to turn
// their positions into it.
struct Orientation {
  bool finite = false;
  int direction = 0;
  double cos_t = 1, sin_t = 0;
};

Orientation orientation(double a, double b) {
  const double angle = std::atan2(b, a);
  Orientation o;
  o.finite = std::isfinite(angle);
  if (!o.finite) return o;
  // Text along an axis reads in one of four directions; text at any other
  // angle (a slanted chart label) is laid out in a direction of its own,
  // apart from its neighbours.
  const double quarter = angle / (M_PI / 2);
  double turn_angle = 0;
  if (std::abs(quarter - std::round(quarter)) * 90 < 2) {
    o.direction = static_cast<int>(std::lround(quarter)) & 3;
    turn_angle = o.direction * (M_PI / 2);
  } else {
    const long degrees = ((std::lround(angle * 180 / M_PI) % 360) + 360) % 360;
    o.direction = kAxisDirections + static_cast<int>(degrees);
    turn_angle = static_cast<double>(degrees) * M_PI / 180;
  }
  constexpr double kQuarterCos[4] = {1, 0, -1, 0}, kQuarterSin[4] = {0, 1, 0, -1};
  o.cos_t = o.direction < kAxisDirections ? kQuarterCos[o.direction] : std::cos(turn_angle);
  o.sin_t = o.direction < kAxisDirections ? kQuarterSin[o.direction] : std::sin(turn_angle);
  return o;
}

// A rectangle of user space; without a valid box it holds everything.
struct Box {
  double x0 = -std::numeric_limits<double>::infinity(), y0 = -std::numeric_limits<double>::infinity();
  double x1 = std::numeric_limits<double>::infinity(), y1 = std::numeric_limits<double>::infinity();
};

// Where a page's text may start: the part of the page that is shown (its
// crop box, else its media box) widened by its own width and height. Text
// moved far away is hidden (slides hide what they uncover later that way).
Box text_reach(QPDFObjectHandle page) {
  for (const char* key : {"/CropBox", "/MediaBox"}) {
    QPDFObjectHandle box = inherited_attribute(page, key);
    if (!box.isArray() || box.getArrayNItems() != 4) continue;
    double v[4];
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
      QPDFObjectHandle n = box.getArrayItem(i);
      ok = n.isNumber() && std::isfinite(v[i] = n.getNumericValue());
    }
    if (!ok || v[0] == v[2] || v[1] == v[3]) continue;
    const double width = std::abs(v[2] - v[0]), height = std::abs(v[3] - v[1]);
    return {std::min(v[0], v[2]) - width, std::min(v[1], v[3]) - height, std::max(v[0], v[2]) + width,
            std::max(v[1], v[3]) + height};
  }
  return {};
}

// The result of a function of two numbers, computed again only when they
// change: the glyphs of a run share their matrix. The numbers compare by
// their bits, since 0 and -0 point different ways.
template <typename T>
class LastResult {
 public:
  template <typename F>
  const T& get(double x, double y, F f) {
    const auto bx = std::bit_cast<std::uint64_t>(x), by = std::bit_cast<std::uint64_t>(y);
    if (!known_ || bx != x_ || by != y_) {
      value_ = f(x, y);
      x_ = bx;
      y_ = by;
      known_ = true;
    }
    return value_;
  }

 private:
  bool known_ = false;
  std::uint64_t x_ = 0, y_ = 0;
  T value_{};
};

}  // namespace

struct PageMemory::Parts {
  std::vector<Glyph> glyphs;
  std::string text;
};

PageMemory::PageMemory() : parts_(std::make_unique<Parts>()) {}
PageMemory::~PageMemory() = default;

namespace {

class Interpreter {
 public:
  Interpreter(FontCache& fonts, PageMemory::Parts& memory, std::size_t budget)
      : fonts_(fonts), memory_(memory), budget_(budget), glyphs_(std::move(memory.glyphs)), text_(std::move(memory.text)) {
    glyphs_.clear();
    text_.clear();
  }
  ~Interpreter() {
    memory_.glyphs = std::move(glyphs_);
    memory_.text = std::move(text_);
  }
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  Status run_page(QPDFObjectHandle page) {
    QPDFObjectHandle resources = inherited_attribute(page, "/Resources");
    reach_ = text_reach(page);
    QPDFObjectHandle contents = page.getKey("/Contents");
    std::vector<QPDFObjectHandle> streams;
    if (contents.isStream()) streams.push_back(contents);
    else if (contents.isArray())
      for (QPDFObjectHandle s : contents.aitems())
        if (s.isStream()) streams.push_back(s);
    for (QPDFObjectHandle& s : streams) {
      TROVEX_TRY(run_stream(s, resources, 0));
      if (over_budget_) break;
    }
    return shown_status_;
  }

  PageText finish() {
    PageText out;
    out.over_budget = over_budget_;
    out.text = layout();
    return out;
  }

 private:
  Status run_stream(QPDFObjectHandle stream, QPDFObjectHandle resources, int depth) {
    auto data = read_stream(stream);
    if (!data) return fail(data.error());
    TROVEX_TRY(charge(data->size()));
    // Fonts written inline in the resources are cached by name for the one
    // stream that uses these resources.
    auto saved_fonts = std::exchange(direct_fonts_, {});
    Status status = interpret(*data, resources, depth);
    direct_fonts_ = std::move(saved_fonts);
    return status;
  }

  Status charge(std::size_t bytes) {
    work_ += bytes;
    if (work_ > kPageWorkLimit) return failf("page content exceeds {} bytes", kPageWorkLimit);
    return {};
  }

  Status interpret(std::string_view data, QPDFObjectHandle resources, int depth) {
    Lexer lexer(data);
    Token tok;
    std::vector<Operand> operands;
    std::vector<std::vector<Operand>> arrays;  // open arrays, innermost last
    std::size_t skipped_arrays = 0;           // open arrays beyond the depth limit
    std::size_t held = 0;
    while (lexer.next(tok)) {
      if (over_budget_) return {};
      if (skipped_arrays > 0 && tok.kind != TokenKind::kKeyword) {
        if (tok.kind == TokenKind::kArrayOpen) ++skipped_arrays;
        else if (tok.kind == TokenKind::kArrayClose) --skipped_arrays;
        continue;
      }
      switch (tok.kind) {
        case TokenKind::kArrayOpen:
          if (arrays.size() >= kArrayDepthLimit) {
            ++skipped_arrays;
          } else {
            // Only an operator's own arrays: nested ones, thousands of them
            // empty in a damaged stream, would each hold the room unused.
            arrays.emplace_back();
            if (arrays.size() == 1) arrays.back().reserve(kArrayReserve);
          }
          continue;
        case TokenKind::kArrayClose: {
          if (arrays.empty()) continue;
          std::vector<Operand> items = std::move(arrays.back());
          arrays.pop_back();
          if (Operand* op = slot(arrays, operands, held)) {
            op->kind = TokenKind::kArrayOpen;
            op->items = std::move(items);
          }
          continue;
        }
        case TokenKind::kDictOpen: {
          // Inline dictionaries are properties of marked content; only an
          // /ActualText entry at the top level is kept.
          Operand op;
          op.kind = TokenKind::kDictOpen;
          int nesting = 1;
          bool actual_text_next = false;
          while (nesting > 0 && lexer.next(tok)) {
            if (tok.kind == TokenKind::kDictOpen) ++nesting;
            else if (tok.kind == TokenKind::kDictClose) --nesting;
            if (nesting != 1) continue;
            if (actual_text_next && tok.kind == TokenKind::kString) {
              op.text = std::move(tok.text);
              op.has_actual_text = true;
            }
            actual_text_next = tok.kind == TokenKind::kName && tok.text == "ActualText";
          }
          if (Operand* slot_op = slot(arrays, operands, held)) *slot_op = std::move(op);
          continue;
        }
        case TokenKind::kDictClose: continue;
        case TokenKind::kKeyword: {
          const Op op = operator_of(tok.text);
          if (op == Op::kValue) {
            if (skipped_arrays == 0) slot(arrays, operands, held);
            continue;
          }
          if (!arrays.empty() || skipped_arrays > 0) {
            // An operator inside an array is damage: drop the array.
            arrays.clear();
            skipped_arrays = 0;
          }
          if (op == Op::kInlineImage) {
            while (lexer.next(tok) && !(tok.kind == TokenKind::kKeyword && tok.text == "ID")) {}
            lexer.skip_inline_image();
          } else if (op != Op::kOther) {
            TROVEX_TRY(apply(op, operands, resources, depth));
          }
          operands.clear();
          held = 0;
          continue;
        }
        default:
          if (Operand* op = slot(arrays, operands, held)) {
            op->kind = tok.kind;
            op->number = tok.number;
            op->text = std::move(tok.text);
          }
          continue;
      }
    }
    return {};
  }

  // A new operand at the end of the innermost open array, else of the
  // operator's operands; null past the limits, where operands are dropped.
  static Operand* slot(std::vector<std::vector<Operand>>& arrays, std::vector<Operand>& operands, std::size_t& held) {
    std::vector<Operand>& target = arrays.empty() ? operands : arrays.back();
    if (held >= kHeldOperandLimit || target.size() >= kOperandLimit * (arrays.empty() ? 1 : 64)) return nullptr;
    ++held;
    return &target.emplace_back();
  }

  static bool numbers(const std::vector<Operand>& ops, std::size_t n) {
    if (ops.size() < n) return false;
    for (std::size_t i = ops.size() - n; i < ops.size(); ++i)
      if (ops[i].kind != TokenKind::kNumber) return false;
    return true;
  }
  static double num(const std::vector<Operand>& ops, std::size_t n, std::size_t i) {
    return ops[ops.size() - n + i].number;
  }

  void move_line(double tx, double ty) {
    line_matrix_ = Matrix{1, 0, 0, 1, tx, ty}.then(line_matrix_);
    text_matrix_ = line_matrix_;
  }

  Status apply(Op op, const std::vector<Operand>& ops, QPDFObjectHandle resources, int depth) {
    GraphicsState& gs = state_;
    switch (op) {
      case Op::kShow:
      case Op::kNextLineShow:
      case Op::kSpacedShow:
        if (op == Op::kSpacedShow && ops.size() >= 3 && numbers({ops.end() - 3, ops.end() - 1}, 2)) {
          gs.word_space = ops[ops.size() - 3].number;
          gs.char_space = ops[ops.size() - 2].number;
        }
        if (op != Op::kShow) move_line(0, -gs.leading);
        if (!ops.empty() && ops.back().kind == TokenKind::kString) {
          find_reach();
          show(ops.back().text);
        }
        break;
      case Op::kShowArray:
        if (ops.empty() || ops.back().kind != TokenKind::kArrayOpen) return {};
        find_reach();
        for (const Operand& item : ops.back().items) {
          if (item.kind == TokenKind::kString) {
            show(item.text);
          } else if (item.kind == TokenKind::kNumber) {
            double tx = -item.number / 1000.0 * gs.font_size * gs.hscale;
            text_matrix_ = Matrix{1, 0, 0, 1, tx, 0}.then(text_matrix_);
          }
          if (over_budget_) break;
        }
        break;
      case Op::kMove:
      case Op::kMoveSetLeading:
        if (!numbers(ops, 2)) return {};
        if (op == Op::kMoveSetLeading) gs.leading = -num(ops, 2, 1);
        move_line(num(ops, 2, 0), num(ops, 2, 1));
        break;
      case Op::kNextLine:
        move_line(0, -gs.leading);
        break;
      case Op::kTextMatrix:
        if (!numbers(ops, 6)) return {};
        line_matrix_ = {num(ops, 6, 0), num(ops, 6, 1), num(ops, 6, 2), num(ops, 6, 3), num(ops, 6, 4), num(ops, 6, 5)};
        text_matrix_ = line_matrix_;
        break;
      case Op::kBeginText:
        line_matrix_ = text_matrix_ = Matrix{};
        ++text_object_;
        break;
      case Op::kFont: {
        if (ops.size() < 2 || ops[ops.size() - 2].kind != TokenKind::kName || ops.back().kind != TokenKind::kNumber)
          return {};
        gs.font_size = ops.back().number;
        auto loaded = font(resources, ops[ops.size() - 2].text);
        if (!loaded) return fail(std::move(loaded.error()));
        gs.font = std::move(*loaded);
        break;
      }
      case Op::kCharSpace:
        if (numbers(ops, 1)) gs.char_space = ops.back().number;
        break;
      case Op::kWordSpace:
        if (numbers(ops, 1)) gs.word_space = ops.back().number;
        break;
      case Op::kHScale:
        if (numbers(ops, 1)) gs.hscale = ops.back().number / 100.0;
        break;
      case Op::kLeading:
        if (numbers(ops, 1)) gs.leading = ops.back().number;
        break;
      case Op::kRise:
        if (numbers(ops, 1)) gs.rise = ops.back().number;
        break;
      case Op::kSave:
        if (stack_.size() < kStateStackLimit) stack_.push_back(state_);
        break;
      case Op::kRestore:
        if (!stack_.empty()) {
          state_ = std::move(stack_.back());
          stack_.pop_back();
        }
        break;
      case Op::kConcat: {
        if (!numbers(ops, 6)) return {};
        Matrix m{num(ops, 6, 0), num(ops, 6, 1), num(ops, 6, 2), num(ops, 6, 3), num(ops, 6, 4), num(ops, 6, 5)};
        gs.ctm = m.then(gs.ctm);
        break;
      }
      case Op::kXObject:
        if (ops.empty() || ops.back().kind != TokenKind::kName) return {};
        return run_form(resources, ops.back().text, depth);
      case Op::kBeginMarked:
        begin_marked_content(std::nullopt);
        break;
      case Op::kBeginMarkedProperties: {
        std::size_t named_bytes = 0;
        std::optional<std::string> actual = actual_text_of(ops, resources, named_bytes);
        // Text named in the resources is read again at each use, so it counts
        // as page content: one long text named over and over cannot multiply
        // the work.
        TROVEX_TRY(charge(named_bytes));
        begin_marked_content(std::move(actual));
        break;
      }
      case Op::kEndMarked:
        end_marked_content();
        break;
      case Op::kOther:
      case Op::kValue:
      case Op::kInlineImage:
        break;
    }
    return {};
  }

  // The /ActualText of a BDC's properties: inline, or named in the
  // resources' /Properties.
  static std::optional<std::string> actual_text_of(const std::vector<Operand>& ops, QPDFObjectHandle resources,
                                                   std::size_t& named_bytes) {
    if (ops.size() < 2) return std::nullopt;
    const Operand& props = ops.back();
    if (props.kind == TokenKind::kDictOpen) {
      if (props.has_actual_text) return pdf_text_string(props.text);
      return std::nullopt;
    }
    if (props.kind != TokenKind::kName || !resources.isDictionary()) return std::nullopt;
    QPDFObjectHandle named = resources.getKey("/Properties");
    if (!named.isDictionary()) return std::nullopt;
    QPDFObjectHandle dict = named.getKey("/" + props.text);
    if (!dict.isDictionary()) return std::nullopt;
    QPDFObjectHandle text = dict.getKey("/ActualText");
    if (!text.isString()) return std::nullopt;
    const std::string bytes = text.getStringValue();
    named_bytes = bytes.size();
    return pdf_text_string(bytes);
  }

  // Marked content nests across the page's content streams; an /ActualText
  // inside another one is part of the outer one's glyphs.
  void begin_marked_content(std::optional<std::string> actual) {
    if (marked_depth_ >= kMarkedContentLimit) {
      ++marked_overflow_;
      return;
    }
    ++marked_depth_;
    if (actual && !actual_) actual_ = ActualText{std::move(*actual), marked_depth_, false, std::nullopt};
  }

  void end_marked_content() {
    if (marked_overflow_ > 0) {
      --marked_overflow_;
      return;
    }
    if (marked_depth_ == 0) return;
    if (actual_ && actual_->depth == marked_depth_) actual_.reset();
    --marked_depth_;
  }

  // Sequences a form left open end with it.
  void close_marked_content_to(std::size_t depth, std::size_t overflow) {
    marked_overflow_ = std::min(marked_overflow_, overflow);
    for (; marked_depth_ > depth; --marked_depth_)
      if (actual_ && actual_->depth == marked_depth_) actual_.reset();
  }

  Status run_form(QPDFObjectHandle resources, const std::string& name, int depth) {
    if (depth >= kFormDepthLimit || !resources.isDictionary()) return {};
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return {};
    QPDFObjectHandle form = xobjects.getKey("/" + name);
    if (!form.isStream()) return {};
    QPDFObjectHandle dict = form.getDict();
    QPDFObjectHandle subtype = dict.getKey("/Subtype");
    if (!subtype.isName() || subtype.getName() != "/Form") return {};
    QPDFObjGen id = form.getObjGen();
    if (active_forms_.contains(id)) return {};  // a form that includes itself
    active_forms_.insert(id);
    GraphicsState saved = state_;
    Matrix saved_text = text_matrix_, saved_line = line_matrix_;
    QPDFObjectHandle matrix = dict.getKey("/Matrix");
    if (matrix.isArray() && matrix.getArrayNItems() == 6) {
      double v[6];
      bool ok = true;
      for (int i = 0; i < 6; ++i) {
        QPDFObjectHandle x = matrix.getArrayItem(i);
        ok = ok && x.isNumber();
        v[i] = ok ? x.getNumericValue() : 0;
      }
      if (ok) state_.ctm = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]}.then(state_.ctm);
    }
    QPDFObjectHandle form_resources = dict.getKey("/Resources");
    const std::size_t marked_depth = marked_depth_, marked_overflow = marked_overflow_;
    Status status = run_stream(form, form_resources.isDictionary() ? form_resources : resources, depth + 1);
    close_marked_content_to(marked_depth, marked_overflow);
    state_ = std::move(saved);
    text_matrix_ = saved_text;
    line_matrix_ = saved_line;
    active_forms_.erase(id);
    return status;
  }

  // The streams a font load decodes (CMaps, font programs) count as page
  // content: a font that is loaded again and again cannot multiply the work.
  Result<std::shared_ptr<Font>> font(QPDFObjectHandle resources, const std::string& name) {
    QPDFObjectHandle dict;
    if (resources.isDictionary()) {
      QPDFObjectHandle font_res = resources.getKey("/Font");
      if (font_res.isDictionary()) dict = font_res.getKey("/" + name);
    }
    std::shared_ptr<Font>* slot = nullptr;
    if (dict.isIndirect()) slot = &fonts_[dict.getObjGen()];
    else slot = &direct_fonts_[name];
    if (!*slot) {
      const std::size_t before = decoded_stream_bytes();
      *slot = Font::load(dict);
      TROVEX_TRY(charge(decoded_stream_bytes() - before));
    }
    return *slot;
  }

  // Text moved far off the page to hide it is not on the page; a text
  // operator that starts on it keeps all its glyphs, however far the line
  // runs.
  void find_reach() {
    const Matrix& m = state_.ctm;
    const double x = text_matrix_.e * m.a + text_matrix_.f * m.c + m.e;
    const double y = text_matrix_.e * m.b + text_matrix_.f * m.d + m.f;
    on_page_ = x >= reach_.x0 && x <= reach_.x1 && y >= reach_.y0 && y <= reach_.y1;
  }

  // Moves past the glyphs just decoded without placing them.
  void skip(const GraphicsState& gs) {
    for (const ShownGlyph& g : shown_) {
      const double tx = (g.width * gs.font_size + gs.char_space + (g.word_space ? gs.word_space : 0)) * gs.hscale;
      text_matrix_ = Matrix{1, 0, 0, 1, tx, 0}.then(text_matrix_);
    }
  }

  void show(const std::string& bytes) {
    GraphicsState& gs = state_;
    if (!gs.font) gs.font = Font::load(QPDFObjectHandle::newNull());
    shown_.clear();
    if (gs.font->may_read_program()) {
      // A font reads its embedded program when a code first needs it; that
      // counts as page content like the font's load. Past the limit the
      // page stops here and fails.
      const std::size_t before = decoded_stream_bytes();
      gs.font->decode(bytes, shown_);
      shown_status_ = charge(decoded_stream_bytes() - before);
      if (!shown_status_) {
        over_budget_ = true;
        return;
      }
    } else {
      gs.font->decode(bytes, shown_);
    }
    run_start_ = glyphs_.size();
    ++run_;
    if (!on_page_) [[unlikely]] {
      skip(gs);
      return;
    }
    const double fs = gs.font_size, th = gs.hscale;
    for (const ShownGlyph& g : shown_) {
      const double tx = (g.width * fs + gs.char_space + (g.word_space ? gs.word_space : 0)) * th;
      // Under /ActualText a glyph without text of its own still places it.
      if (!g.text.empty() || actual_) place(g, fs, th);
      text_matrix_ = Matrix{1, 0, 0, 1, tx, 0}.then(text_matrix_);
      if (over_budget_) return;
    }
  }

  // A mirrored glyph (the reversed E of a logo, mirror writing) advances
  // against its line but stands upright in it: where its up vector is
  // nearer upright than its advance, that tells the line's direction, kept
  // in upright_. A glyph flipped upside down keeps reading along its
  // advance. Rare, so kept out of the glyph loop.
  [[gnu::noinline]] bool mirrored(const Matrix& trm) {
    if (!(trm.a * trm.d < trm.b * trm.c &&
          trm.d * std::hypot(trm.a, trm.b) > trm.a * std::hypot(trm.c, trm.d)))
      return false;
    backwards_seen_ = true;
    upright_ = orientation(trm.d, -trm.c);
    return true;
  }

  void place(const ShownGlyph& g, double fs, double th) {
    const GraphicsState& gs = state_;
    const Matrix tm_ctm = text_matrix_.then(gs.ctm);
    const Matrix trm = Matrix{fs * th, 0, 0, fs, 0, gs.rise}.then(tm_ctm);
    double x = trm.e, y = trm.f;
    // The extent leaves character spacing out: producers set word gaps with
    // it too, and letter spacing is told apart by the line's gaps.
    const double adv = g.width * fs * th;
    double ex = x + adv * tm_ctm.a, ey = y + adv * tm_ctm.b;
    double size = size_of_.get(trm.c, trm.d, [](double c, double d) { return std::hypot(c, d); }) *
                  gs.font->size_scale();
    // Positions are kept as floats: a glyph beyond their range is off any page.
    constexpr double kFar = 1e30;
    if (!(std::abs(x) < kFar && std::abs(y) < kFar && std::abs(ex) < kFar && std::abs(ey) < kFar)) return;
    if (!(size > 0 && size < kFar)) size = 1;
    // A glyph whose text would not fit its record is damage, not text.
    if (g.text.size() > 0xFFFF) return;
    const Orientation& along = orientation_.get(trm.a, trm.b, orientation);
    // Text that advances along the page's lines cannot be mirrored against
    // them.
    const bool backwards = along.direction != 0 && mirrored(trm);
    const Orientation& o = backwards ? upright_ : along;
    if (!o.finite) return;
    const int direction = o.direction;
    const double cos_t = o.cos_t, sin_t = o.sin_t;
    auto turn = [cos_t, sin_t](double& px, double& py) {
      const double ox = px, oy = py;
      px = ox * cos_t + oy * sin_t;
      py = -ox * sin_t + oy * cos_t;
    };
    turn(x, y);
    turn(ex, ey);
    // A mirrored glyph spans from where its advance ends to its origin.
    if (backwards && ex < x) std::swap(x, ex);
    std::string_view text = g.text;
    if (actual_) {
      if (actual_->placed) {
        // Later glyphs of the sequence only widen the one that carries it.
        if (actual_->glyph) {
          Glyph& carrier = glyphs_[*actual_->glyph];
          if (carrier.direction == direction && std::abs(carrier.y - static_cast<float>(y)) < 0.5f * carrier.size)
            carrier.x_end = std::max(carrier.x_end, static_cast<float>(std::max(x, ex)));
        }
        return;
      }
      actual_->placed = true;
      // An empty /ActualText means the glyphs stand for no text at all.
      if (actual_->text.empty() || actual_->text.size() > 0xFFFF) return;
      actual_->glyph = static_cast<std::uint32_t>(glyphs_.size());
      text = actual_->text;
    }
    if (text_.size() + text.size() > budget_) {
      over_budget_ = true;
      return;
    }
    const float fx = static_cast<float>(x), fy = static_cast<float>(y), fsize = static_cast<float>(size);
    const float fx_end = static_cast<float>(std::max(x, ex));
    // A run keeps its own glyph order, whatever widths the font claims; runs
    // are ordered by where they start.
    const float run_x = glyphs_.size() > run_start_ && glyphs_[run_start_].direction == direction &&
                                std::abs(glyphs_[run_start_].y - fy) < 0.01f * fsize
                            ? glyphs_[run_start_].run_x
                            : fx;
    if (glyphs_.size() > run_start_ && run_x == fx) run_start_ = glyphs_.size();
    glyphs_.push_back({fx, fy, fx_end, fsize, run_x, static_cast<std::uint32_t>(text_.size()),
                       static_cast<std::uint16_t>(text.size()), static_cast<std::uint16_t>(direction), run_,
                       text_object_, false, backwards});
    text_ += text;
  }

  // Shadows and fake bold draw the same glyph again, offset by a fraction of
  // its width, in the same text object or the next one; diagrams and fonts
  // drawn in layers draw it again in exactly the same place, in any later
  // text object. A real repeat (a word twice on a line, equal values in a
  // table) stands at least a glyph width away, and letters within one run
  // are never taken for repeats.
  bool drawn_again(const Glyph& earlier, const Glyph& later) const {
    const float size = later.size;
    const float width = std::max({earlier.x_end - earlier.x, later.x_end - later.x, 0.05f * size});
    const float dx = std::abs(earlier.x - later.x), dy = std::abs(earlier.y - later.y);
    const bool in_place = dx < kInPlace * size && dy < kInPlace * size;
    const bool offset_copy =
        later.object <= earlier.object + 1 && dx < std::min(0.3f * width, 0.3f * size) && dy < 0.2f * size;
    return earlier.run != later.run && (in_place || offset_copy) && std::abs(earlier.size - size) < 0.2f * size &&
           glyph_text(earlier) == glyph_text(later);
  }

  // Drops from a line the glyphs drawn again over an earlier one.
  void drop_repeats(std::vector<std::uint32_t>& line, std::vector<std::uint32_t>& by_x) const {
    by_x = line;
    std::sort(by_x.begin(), by_x.end(), [&](std::uint32_t l, std::uint32_t r) { return glyphs_[l].x < glyphs_[r].x; });
    bool dropped = false;
    for (std::size_t k = 0; k < by_x.size(); ++k) {
      const Glyph& a = glyphs_[by_x[k]];
      // Only the next few glyphs to the right: a heap of glyphs drawn over
      // each other cannot make this quadratic.
      const std::size_t end = std::min(by_x.size(), k + 1 + kRepeatWindow);
      for (std::size_t m = k + 1; m < end && glyphs_[by_x[m]].x - a.x < 0.3f * a.size; ++m) {
        const std::uint32_t first = std::min(by_x[k], by_x[m]), second = std::max(by_x[k], by_x[m]);
        if (!glyphs_[second].dropped && drawn_again(glyphs_[first], glyphs_[second])) {
          glyphs_[second].dropped = true;
          dropped = true;
        }
      }
    }
    if (dropped) std::erase_if(line, [&](std::uint32_t i) { return glyphs_[i].dropped; });
  }

  std::string_view glyph_text(const Glyph& g) const { return std::string_view(text_).substr(g.text_offset, g.text_length); }

  // Same baseline within a fraction of the smaller size; a clearly smaller
  // glyph (a superscript or subscript) may stand further off.
  static bool same_line(float line_y, float line_size, const Glyph& g) {
    const float dy = std::abs(line_y - g.y);
    const float small = std::min(line_size, g.size), big = std::max(line_size, g.size);
    if (dy <= 0.6f * small) return true;
    return small < 0.85f * big && dy <= 0.5f * big && dy <= 0.75f * small;
  }

  // One piece of a line: a glyph's text, with accents merged into it.
  // Its text is the glyph's own, or an accented letter kept in `Joined`.
  struct Piece {
    std::string_view text;
    float x, x_end, size;
  };
  // Accented letters made by joining; a deque, so that pieces may point
  // into it while it grows.
  using Joined = std::deque<std::string>;

  // One line of one reading direction, its pieces left to right.
  struct Line {
    int direction;
    float y;  // baseline
    std::vector<Piece> pieces;
  };
  // What is written as one line of text: pieces [begin, end) of a line.
  struct Unit {
    std::size_t line, begin, end;
  };

  std::string layout() const {
    Joined joined;
    std::vector<Line> lines = build_lines(joined);
    std::vector<Unit> units;
    for (std::size_t first = 0; first < lines.size();) {
      std::size_t last = first;
      while (last < lines.size() && lines[last].direction == lines[first].direction) ++last;
      order_blocks(lines, first, last, units);
      first = last;
    }
    // A page whose producer draws its spaces as glyphs: a line of it that
    // draws none (one long word, a heading joined by underscores) may still
    // be letter-spaced.
    const bool page_draws_spaces = std::any_of(lines.begin(), lines.end(), [](const Line& line) {
      return std::any_of(line.pieces.begin(), line.pieces.end(), is_space_piece);
    });
    std::string out;
    std::size_t open_hyphen = std::string::npos;  // where the last line's end hyphen stands
    int last_direction = -1;
    for (const Unit& unit : units) {
      const Line& line = lines[unit.line];
      std::span<const Piece> pieces(line.pieces.data() + unit.begin, unit.end - unit.begin);
      if (open_hyphen != std::string::npos && line.direction == last_direction && starts_lower(pieces.front().text))
        // A word hyphenated at the line end goes on: "ser-" and "vices" are
        // "services". Where the hyphen was real ("e-" and "mail") this
        // drops it; typeset documents hyphenate far more words than they
        // break at real hyphens.
        out.resize(open_hyphen);
      else if (!out.empty())
        out += '\n';
      write_line(pieces, page_draws_spaces, out);
      open_hyphen = end_hyphen(out);
      last_direction = line.direction;
    }
    return out;
  }

  // Glyphs grouped into lines: reading directions in order of first
  // appearance, then lines top down, each line's runs left to right.
  std::vector<Line> build_lines(Joined& joined) const {
    std::vector<int> first_seen(kDirections, -1);
    for (std::uint32_t i = 0; i < glyphs_.size(); ++i)
      if (first_seen[glyphs_[i].direction] < 0) first_seen[glyphs_[i].direction] = static_cast<int>(i);
    // Glyphs drawn one after another on one baseline (most of a line) sort
    // as one block; blocks are sorted by keys copied out of the glyphs, the
    // order of drawing breaking ties, so that glyphs on one baseline keep it.
    struct Row {
      int direction_rank;
      float y;
      std::uint32_t begin, end;  // glyphs [begin, end)
    };
    std::vector<Row> rows;
    for (std::uint32_t i = 0; i < glyphs_.size(); ++i) {
      const int rank = first_seen[glyphs_[i].direction];
      if (!rows.empty() && rows.back().direction_rank == rank && rows.back().y == glyphs_[i].y) ++rows.back().end;
      else rows.push_back({rank, glyphs_[i].y, i, i + 1});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      if (a.direction_rank != b.direction_rank) return a.direction_rank < b.direction_rank;
      if (a.y != b.y) return a.y > b.y;
      return a.begin < b.begin;
    });
    struct RunKey {
      float run_x;
      std::uint32_t glyph;
    };
    std::vector<RunKey> runs;
    std::vector<Line> lines;
    std::vector<std::uint32_t> line, by_x;
    float line_y = 0, line_size = 0;
    int line_direction = -1;
    auto flush = [&] {
      if (line.empty()) return;
      drop_repeats(line, by_x);
      // A run's glyphs keep the order they were drawn in.
      // Most lines come drawn in that order already.
      const auto before = [](const RunKey& a, const RunKey& b) {
        return a.run_x != b.run_x ? a.run_x < b.run_x : a.glyph < b.glyph;
      };
      runs.clear();
      for (std::uint32_t i : line) runs.push_back({glyphs_[i].run_x, i});
      if (!std::is_sorted(runs.begin(), runs.end(), before)) {
        std::sort(runs.begin(), runs.end(), before);
        for (std::size_t k = 0; k < runs.size(); ++k) line[k] = runs[k].glyph;
      }
      Line& made = lines.emplace_back(Line{glyphs_[line.front()].direction, line_y, {}});
      made.pieces.reserve(line.size());
      for (std::uint32_t i : line) {
        const Glyph& g = glyphs_[i];
        made.pieces.push_back({glyph_text(g), g.x, g.x_end, g.size});
      }
      if (backwards_seen_) read_backwards(line, made.pieces);
      merge_accents(made.pieces, joined);
      line.clear();
    };
    // Two columns whose baselines stand a little apart make one line here
    // (the columns are told apart later); a glyph lowered below the lower
    // baseline (the E of the TeX logo) still belongs to it, so a line also
    // takes a glyph close below its lowest full-size glyph, within an em of
    // its top baseline.
    float low_y = 0;
    for (const Row& row : rows) {
      for (std::uint32_t i = row.begin; i < row.end; ++i) {
        const Glyph& g = glyphs_[i];
        const bool joins = !line.empty() && g.direction == line_direction &&
                           (same_line(line_y, line_size, g) ||
                            (std::abs(low_y - g.y) <= 0.3f * std::min(line_size, g.size) &&
                             line_y - g.y <= 0.9f * line_size));
        if (!joins) {
          flush();
          line_y = low_y = g.y;
          line_size = g.size;
          line_direction = g.direction;
        } else if (g.size > line_size) {
          // The line's largest glyphs carry its baseline.
          line_y = g.y;
          line_size = g.size;
        }
        if (g.size >= 0.85f * line_size) low_y = std::min(low_y, g.y);
        line.push_back(i);
      }
    }
    flush();
    return lines;
  }

  // Mirror writing: a stretch of glyphs that advance against their line
  // reads from its right end to its left, and is laid out as if written
  // forwards in the place it takes, so that the gaps within it and beside
  // it stay as drawn. A lone mirrored letter stays as it is.
  void read_backwards(const std::vector<std::uint32_t>& line, std::vector<Piece>& pieces) const {
    for (std::size_t begin = 0; begin < line.size();) {
      std::size_t end = begin;
      while (end < line.size() && glyphs_[line[end]].backwards) ++end;
      if (end - begin < 2) {
        begin = end + 1;
        continue;
      }
      const auto stretch = pieces.begin() + static_cast<std::ptrdiff_t>(begin);
      const auto stretch_end = pieces.begin() + static_cast<std::ptrdiff_t>(end);
      std::stable_sort(stretch, stretch_end, [](const Piece& l, const Piece& r) { return l.x_end > r.x_end; });
      float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
      for (auto p = stretch; p != stretch_end; ++p) {
        lo = std::min(lo, p->x);
        hi = std::max(hi, p->x_end);
      }
      for (auto p = stretch; p != stretch_end; ++p) {
        const float x = p->x;
        p->x = lo + hi - p->x_end;
        p->x_end = lo + hi - x;
      }
      begin = end;
    }
  }

  // Lists of items, one per line, kept in one vector.
  template <typename T>
  struct Rows {
    std::vector<T> items;
    std::vector<std::size_t> ends{0};  // row r is items [ends[r], ends[r + 1])
    void end_row() { ends.push_back(items.size()); }
    std::span<const T> operator[](std::size_t row) const {
      return std::span<const T>(items).subspan(ends[row], ends[row + 1] - ends[row]);
    }
  };

  // The reading order of lines [first, last) of one direction. Lines that
  // stand beside each other in columns (two columns of text, a text column
  // and a sidebar) are found as runs of consecutive lines that share a
  // vertical band free of glyphs, a gutter, with text on both sides; such a
  // run reads column after column. Everything else reads line by line, so a
  // run is taken for columns only when every column holds at least three
  // lines, is at least eight ems wide and its lines mostly fill it: the
  // terms and descriptions of a list, the cells of a table with short
  // entries and a header with a page number at its right stay rows.
  static void order_blocks(const std::vector<Line>& lines, std::size_t first, std::size_t last,
                           std::vector<Unit>& units) {
    std::vector<float> sizes;
    for (std::size_t l = first; l < last; ++l)
      for (const Piece& p : lines[l].pieces) sizes.push_back(p.size);
    std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
    const float em = std::max(sizes[sizes.size() / 2], 0.01f);
    const float split_gap = 1.5f * em, gutter_width = 1.0f * em;

    // Each line's segments: pieces apart by more than a word gap.
    struct Segment {
      std::size_t begin, end;
      float x0, x1;
    };
    Rows<Segment> segments;
    float left = std::numeric_limits<float>::max(), right = std::numeric_limits<float>::lowest();
    for (std::size_t l = first; l < last; ++l) {
      const std::vector<Piece>& pieces = lines[l].pieces;
      std::vector<Segment>& out = segments.items;
      const std::size_t row = out.size();
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (k == 0 || pieces[k].x - out.back().x1 > split_gap) out.push_back({k, k, pieces[k].x, pieces[k].x_end});
        out.back().end = k + 1;
        out.back().x0 = std::min(out.back().x0, pieces[k].x);
        out.back().x1 = std::max(out.back().x1, pieces[k].x_end);
      }
      segments.end_row();
      left = std::min(left, out[row].x0);
      right = std::max(right, out.back().x1);
    }
    using Band = std::pair<float, float>;
    // Each line's free bands, once, left to right and apart.
    Rows<Band> free;
    for (std::size_t l = 0; l < last - first; ++l) {
      float at = left;
      for (const Segment& s : segments[l]) {
        if (s.x0 - at >= gutter_width) free.items.push_back({at, s.x0});
        at = std::max(at, s.x1);
      }
      if (right - at >= gutter_width) free.items.push_back({at, right});
      free.end_row();
    }
    auto whole_lines = [&](std::size_t from, std::size_t to) {
      for (std::size_t l = from; l < to; ++l) units.push_back({l, 0, lines[l].pieces.size()});
    };

    // Lines cut into many segments, or many lines sharing a band, would
    // make the search below quadratic: its work is bounded.
    const std::size_t all_segments = segments.items.size();
    std::size_t work = 0;
    const std::size_t work_limit = kColumnSearchWork + 16 * all_segments;
    auto spend = [&](std::size_t amount) {
      work += amount;
      return work <= work_limit;
    };

    std::vector<Band> bands, next;
    std::vector<float> cuts;
    for (std::size_t i = first; i < last;) {
      // Grow a run of lines while some free band survives in all of them.
      bands.assign(free[i - first].begin(), free[i - first].end());
      std::size_t j = i + 1;
      std::size_t run_segments = segments[i - first].size();
      bool spent = false;
      for (; j < last && !bands.empty(); ++j) {
        if (!spend(bands.size() + free[j - first].size() + 1)) {
          spent = true;
          break;
        }
        next.clear();
        // Both lists run left to right without overlaps: one pass over
        // them meets every pair that overlaps.
        const std::span<const Band> other = free[j - first];
        for (std::size_t a = 0, b = 0; a < bands.size() && b < other.size();) {
          const float lo = std::max(bands[a].first, other[b].first), hi = std::min(bands[a].second, other[b].second);
          if (hi - lo >= gutter_width) next.push_back({lo, hi});
          if (bands[a].second < other[b].second) ++a;
          else ++b;
        }
        if (next.empty()) break;
        std::swap(bands, next);
        run_segments += segments[j - first].size();
      }
      // Gutters have text on both sides within the run: some segment ends
      // before the band and some starts after it.
      cuts.clear();
      if (!spent && spend(run_segments + bands.size())) {
        float first_end = std::numeric_limits<float>::max(), last_start = std::numeric_limits<float>::lowest();
        for (std::size_t l = i; l < j; ++l)
          for (const Segment& s : segments[l - first]) {
            first_end = std::min(first_end, s.x1);
            last_start = std::max(last_start, s.x0);
          }
        for (const Band& b : bands)
          if (first_end <= b.first && last_start >= b.second) cuts.push_back((b.first + b.second) / 2);
      } else {
        spent = true;
      }
      // Judging the cuts and then reading the columns each visit every
      // segment of the run once per column.
      if (!spent && !cuts.empty() && !spend(2 * (cuts.size() + 1) * run_segments)) spent = true;
      if (spent) {
        whole_lines(i, last);
        return;
      }
      if (cuts.empty() || !columns_hold(segments, first, i, j, cuts, left, right, em)) {
        // Not columns: the first line reads on its own; a run may start below.
        whole_lines(i, i + 1);
        ++i;
        continue;
      }
      for (std::size_t c = 0; c <= cuts.size(); ++c) {
        const float lo = c == 0 ? std::numeric_limits<float>::lowest() : cuts[c - 1];
        const float hi = c == cuts.size() ? std::numeric_limits<float>::max() : cuts[c];
        for (std::size_t l = i; l < j; ++l) {
          const std::span<const Segment> segs = segments[l - first];
          std::size_t begin = 0, end = 0;
          bool any = false;
          for (const Segment& s : segs) {
            if (s.x0 < lo || s.x1 > hi) continue;
            if (!any) begin = s.begin;
            end = s.end;
            any = true;
          }
          if (any) units.push_back({l, begin, end});
        }
      }
      i = j;
    }
  }

  // Whether a run of lines [i, j) cut at `cuts` reads as columns: each holds
  // at least three lines, is at least eight ems wide and is mostly filled
  // (a list's terms beside their descriptions are not); and either the
  // columns' lines mostly fill them, as running text does, or the columns'
  // lines mostly stand at baselines of their own, as columns that flow
  // apart do. A table's rows, cells side by side on one baseline and mostly
  // shorter than their column, stay rows.
  template <typename Segments>
  static bool columns_hold(const Segments& segments, std::size_t first, std::size_t i, std::size_t j,
                           const std::vector<float>& cuts, float left, float right, float em) {
    std::vector<float> widths;
    std::vector<std::uint8_t> present(j - i, 0);  // columns with text, per line
    bool all_full = true;
    for (std::size_t c = 0; c <= cuts.size(); ++c) {
      const float lo = c == 0 ? left : cuts[c - 1];
      const float hi = c == cuts.size() ? right : cuts[c];
      widths.clear();
      float x0 = std::numeric_limits<float>::max(), x1 = std::numeric_limits<float>::lowest(), filled = 0;
      for (std::size_t l = i; l < j; ++l) {
        float line_x0 = std::numeric_limits<float>::max(), line_x1 = std::numeric_limits<float>::lowest();
        for (const auto& s : segments[l - first])
          if (s.x0 >= lo && s.x1 <= hi) {
            line_x0 = std::min(line_x0, s.x0);
            line_x1 = std::max(line_x1, s.x1);
          }
        if (line_x1 < line_x0) continue;
        widths.push_back(line_x1 - line_x0);
        filled += line_x1 - line_x0;
        present[l - i] = static_cast<std::uint8_t>(std::min(present[l - i] + 1, 2));
        x0 = std::min(x0, line_x0);
        x1 = std::max(x1, line_x1);
      }
      const float extent = x1 - x0;
      if (widths.size() < 3 || extent < 8 * em || filled < 0.65f * extent * static_cast<float>(widths.size()))
        return false;
      std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
      all_full = all_full && widths[widths.size() / 2] >= 0.85f * extent;
    }
    const auto shared = std::count(present.begin(), present.end(), 2);
    return all_full || static_cast<double>(shared) <= 0.5 * static_cast<double>(j - i);
  }

  // The combining mark that a spacing accent drawn as a glyph of its own
  // stands for, or 0.
  static char32_t combining_accent(std::string_view text) {
    if (text.size() == 1) return text[0] == '`' ? 0x300 : 0;
    std::size_t pos = 0;
    auto u = next_scalar(text, pos);
    if (!u || pos != text.size()) return 0;
    if (*u >= 0x300 && *u <= 0x36F) return *u;
    switch (*u) {
      case 0x60: case 0x2CB: return 0x300;  // grave
      case 0xB4: case 0x2CA: return 0x301;  // acute
      case 0x2C6: return 0x302;             // circumflex
      case 0x2DC: return 0x303;             // tilde
      case 0xAF: case 0x2C9: return 0x304;  // macron
      case 0x2D8: return 0x306;             // breve
      case 0x2D9: return 0x307;             // dot above
      case 0xA8: return 0x308;              // diaeresis
      case 0x2DA: return 0x30A;             // ring
      case 0x2DD: return 0x30B;             // double acute
      case 0x2C7: return 0x30C;             // caron
      case 0xB8: return 0x327;              // cedilla
      case 0x2DB: return 0x328;             // ogonek
      default: return 0;
    }
  }

  static bool starts_lower(std::string_view text) {
    std::size_t pos = 0;
    auto u = next_scalar(text, pos);
    return u && u_islower(static_cast<UChar32>(*u));
  }

  // The scalar that ends text[0, end), and where it starts.
  static std::pair<char32_t, std::size_t> scalar_before(std::string_view text, std::size_t end) {
    if (end == 0) return {0, 0};
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    auto u = next_scalar(text.substr(0, end), pos);
    return {u && pos == end ? *u : 0, start};
  }

  // Where a hyphen that ends the text after a letter stands, or npos.
  static std::size_t end_hyphen(std::string_view text) {
    auto [hyphen, at] = scalar_before(text, text.size());
    if (hyphen != '-' && hyphen != 0x2010 && hyphen != 0xAD) return std::string::npos;
    auto [letter, letter_at] = scalar_before(text, at);
    return u_isalpha(static_cast<UChar32>(letter)) ? at : std::string::npos;
  }

  static bool is_letter(std::string_view text) {
    if (!text.empty() && static_cast<unsigned char>(text[0]) < 0x80)
      return (text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z');
    std::size_t pos = 0;
    auto u = next_scalar(text, pos);
    return u && u_isalpha(static_cast<UChar32>(*u));
  }

  static std::string nfc(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString composed = normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string out;
    composed.toUTF8String(out);
    return out;
  }

  // An accent drawn over a letter as a second glyph (groff, old TeX fonts)
  // joins that letter: its middle lies within the letter's box.
  // A letter takes only a few: each join normalises the letter again, and a
  // heap of accents drawn over one letter must not make that quadratic.
  static void merge_accents(std::vector<Piece>& pieces, Joined& joined) {
    auto over = [](const Piece& accent, const Piece& base) {
      const float middle = (accent.x + accent.x_end) / 2, slack = 0.1f * base.size;
      return base.text.size() < kAccentedLetterLimit && is_letter(base.text) && middle >= base.x - slack &&
             middle <= base.x_end + slack;
    };
    std::size_t kept = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const char32_t mark = combining_accent(pieces[k].text);
      Piece* base = nullptr;
      if (mark && kept > 0 && over(pieces[k], pieces[kept - 1])) base = &pieces[kept - 1];
      else if (mark && k + 1 < pieces.size() && over(pieces[k], pieces[k + 1])) base = &pieces[k + 1];
      if (!base) {
        if (kept != k) pieces[kept] = std::move(pieces[k]);
        ++kept;
        continue;
      }
      std::string letter(base->text);
      append_utf8(letter, mark);
      base->text = joined.emplace_back(nfc(letter));
    }
    pieces.resize(kept);
  }

  static bool is_space_piece(const Piece& p) { return !p.text.empty() && (p.text.front() == ' ' || p.text.back() == ' '); }

  // Words split where the gap between two glyphs exceeds what the line
  // shows as its spacing between letters: a tenth of an em in plain text.
  // A line that draws its spaces as glyphs and whose letters mostly stand
  // equally far apart is letter-spaced: its gaps are that spacing plus a
  // margin. On a page that draws its spaces, a line that draws none (one
  // long word, a heading joined by underscores) is letter-spaced only when
  // nearly all its letters stand equally and less than half an em apart:
  // single-letter words set in a font without a space glyph stand apart.
  // Pages without drawn spaces (TeX never draws them) keep the fixed gap,
  // so dot leaders, rows of digits and diagram labels stay apart.
  static void write_line(std::span<const Piece> pieces, bool page_draws_spaces, std::string& out) {
    const bool line_draws_spaces = std::any_of(pieces.begin(), pieces.end(), is_space_piece);
    const bool drawn_spaces = page_draws_spaces;
    const double alike_share = line_draws_spaces ? 0.6 : 0.9;
    const float widest_spacing = line_draws_spaces ? 0.8f : 0.5f;
    std::vector<float> gaps;  // in ems, between adjacent letters
    for (std::size_t k = 1; drawn_spaces && k < pieces.size(); ++k) {
      if (is_space_piece(pieces[k - 1]) || is_space_piece(pieces[k])) continue;
      if (!is_letter(pieces[k - 1].text) || !is_letter(pieces[k].text)) continue;
      gaps.push_back((pieces[k].x - pieces[k - 1].x_end) / std::max(pieces[k - 1].size, pieces[k].size));
    }
    float threshold = 0.1f;
    if (drawn_spaces && gaps.size() >= 3) {
      std::vector<float> letters;
      for (float g : gaps)
        if (g > -0.5f && g < 0.8f) letters.push_back(g);
      if (!letters.empty()) {
        std::nth_element(letters.begin(), letters.begin() + letters.size() / 2, letters.end());
        const float spacing = letters[letters.size() / 2];
        if (spacing >= 0.08f && spacing < widest_spacing) {
          const float tolerance = 0.04f + 0.1f * spacing;
          const auto alike = std::count_if(gaps.begin(), gaps.end(),
                                           [&](float g) { return std::abs(g - spacing) <= tolerance; });
          if (static_cast<double>(alike) >= alike_share * static_cast<double>(gaps.size()))
            threshold = spacing + std::max(0.1f, 0.5f * spacing);
        }
      }
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) {
        const Piece& a = pieces[k - 1];
        const Piece& b = pieces[k];
        const float size = std::max(a.size, b.size);
        // A glyph that stands a word gap before the one it follows starts
        // text of its own (a label drawn over the line), not the next letter.
        const bool apart = b.x - a.x_end > threshold * size || a.x - b.x_end > threshold * size;
        if (apart && a.text.back() != ' ' && b.text.front() != ' ') out += ' ';
      }
      out += pieces[k].text;
    }
  }

  FontCache& fonts_;
  PageMemory::Parts& memory_;  // takes back the glyph list and text when the page is done
  std::size_t budget_;
  std::size_t work_ = 0;
  bool over_budget_ = false;
  Status shown_status_;  // a failure in show(), which stops the page as over_budget_ does
  GraphicsState state_;
  std::vector<GraphicsState> stack_;
  Matrix text_matrix_, line_matrix_;
  std::set<QPDFObjGen> active_forms_;
  std::map<std::string, std::shared_ptr<Font>> direct_fonts_;
  std::vector<ShownGlyph> shown_;
  std::vector<Glyph> glyphs_;
  std::size_t run_start_ = 0;
  std::uint32_t run_ = 0;
  std::uint32_t text_object_ = 0;
  bool backwards_seen_ = false;  // some glyph advances against its line
  Orientation upright_;          // the direction of the last mirrored glyph
  Box reach_;                    // where the page's text may start
  bool on_page_ = true;          // whether the current text operator starts there
  std::size_t marked_depth_ = 0, marked_overflow_ = 0;
  std::optional<ActualText> actual_;
  std::string text_;
  LastResult<double> size_of_;
  LastResult<Orientation> orientation_;
};

}  // namespace

Result<PageText> extract_page_text(QPDFObjectHandle page, FontCache& fonts, PageMemory& memory, std::size_t budget) {
  reset_stream_limit_flag();
  Interpreter interpreter(fonts, memory.parts(), budget);
  try {
    TROVEX_TRY(interpreter.run_page(page));
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  if (stream_limit_hit()) return failf("stream data exceeds {} bytes", kPdfStreamLimit);
  return interpreter.finish();
}

}  // namespace trovex::pdf
