#include "trovex-core/docextract/pdf/page_text.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "trovex-core/docextract/extract_document.h"
#include "trovex-core/docextract/pdf/flate_filter.h"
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

struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  // This matrix applied first, then `m` (row-vector convention of PDF).
  Matrix then(const Matrix& m) const {
    return {a * m.a + b * m.c,       a * m.b + b * m.d,       c * m.a + d * m.c,
            c * m.b + d * m.d,       e * m.a + f * m.c + m.e, e * m.b + f * m.d + m.f};
  }
};

struct GraphicsState {
  Matrix ctm;
  double char_space = 0, word_space = 0, hscale = 1, leading = 0, rise = 0, font_size = 0;
  std::shared_ptr<Font> font;
};

struct Operand {
  TokenKind kind = TokenKind::kEnd;
  double number = 0;
  std::string text;
  std::vector<Operand> items;  // arrays
};

// One glyph with text, in the coordinates of its own reading direction.
struct Glyph {
  float x, y, x_end, size;
  float run_x;  // x of the first glyph its text operator placed
  std::uint32_t text_offset;
  std::uint16_t text_length;
  std::uint8_t rotation;
};

class Interpreter {
 public:
  Interpreter(FontCache& fonts, std::size_t budget) : fonts_(fonts), budget_(budget) {}

  Status run_page(QPDFObjectHandle page) {
    QPDFPageObjectHelper helper(page);
    QPDFObjectHandle resources = helper.getAttribute("/Resources", false);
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
    return {};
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
          if (arrays.size() >= kArrayDepthLimit) ++skipped_arrays;
          else arrays.emplace_back();
          continue;
        case TokenKind::kArrayClose: {
          if (arrays.empty()) continue;
          Operand op;
          op.kind = TokenKind::kArrayOpen;
          op.items = std::move(arrays.back());
          arrays.pop_back();
          push(arrays, operands, held, std::move(op));
          continue;
        }
        case TokenKind::kDictOpen: {
          int nesting = 1;
          while (nesting > 0 && lexer.next(tok)) {
            if (tok.kind == TokenKind::kDictOpen) ++nesting;
            else if (tok.kind == TokenKind::kDictClose) --nesting;
          }
          Operand op;
          op.kind = TokenKind::kDictOpen;
          push(arrays, operands, held, std::move(op));
          continue;
        }
        case TokenKind::kDictClose: continue;
        case TokenKind::kKeyword:
          if (tok.text == "true" || tok.text == "false" || tok.text == "null") {
            if (skipped_arrays == 0) push(arrays, operands, held, Operand{});
            continue;
          }
          if (!arrays.empty() || skipped_arrays > 0) {
            // An operator inside an array is damage: drop the array.
            arrays.clear();
            skipped_arrays = 0;
          }
          if (tok.text == "BI") {
            while (lexer.next(tok) && !(tok.kind == TokenKind::kKeyword && tok.text == "ID")) {}
            lexer.skip_inline_image();
          } else {
            TROVEX_TRY(apply(tok.text, operands, resources, depth));
          }
          operands.clear();
          held = 0;
          continue;
        default: {
          Operand op;
          op.kind = tok.kind;
          op.number = tok.number;
          op.text = std::move(tok.text);
          push(arrays, operands, held, std::move(op));
          continue;
        }
      }
    }
    return {};
  }

  static void push(std::vector<std::vector<Operand>>& arrays, std::vector<Operand>& operands, std::size_t& held,
                   Operand op) {
    std::vector<Operand>& target = arrays.empty() ? operands : arrays.back();
    if (held >= kHeldOperandLimit || target.size() >= kOperandLimit * (arrays.empty() ? 1 : 64)) return;
    ++held;
    target.push_back(std::move(op));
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

  Status apply(const std::string& op, const std::vector<Operand>& ops, QPDFObjectHandle resources, int depth) {
    GraphicsState& gs = state_;
    if (op == "Tj" || op == "'" || op == "\"") {
      if (op == "\"" && ops.size() >= 3 && numbers({ops.end() - 3, ops.end() - 1}, 2)) {
        gs.word_space = ops[ops.size() - 3].number;
        gs.char_space = ops[ops.size() - 2].number;
      }
      if (op != "Tj") move_line(0, -gs.leading);
      if (!ops.empty() && ops.back().kind == TokenKind::kString) show(ops.back().text);
    } else if (op == "TJ") {
      if (ops.empty() || ops.back().kind != TokenKind::kArrayOpen) return {};
      for (const Operand& item : ops.back().items) {
        if (item.kind == TokenKind::kString) {
          show(item.text);
        } else if (item.kind == TokenKind::kNumber) {
          double tx = -item.number / 1000.0 * gs.font_size * gs.hscale;
          text_matrix_ = Matrix{1, 0, 0, 1, tx, 0}.then(text_matrix_);
        }
        if (over_budget_) break;
      }
    } else if (op == "Td" || op == "TD") {
      if (!numbers(ops, 2)) return {};
      if (op == "TD") gs.leading = -num(ops, 2, 1);
      move_line(num(ops, 2, 0), num(ops, 2, 1));
    } else if (op == "T*") {
      move_line(0, -gs.leading);
    } else if (op == "Tm") {
      if (!numbers(ops, 6)) return {};
      line_matrix_ = {num(ops, 6, 0), num(ops, 6, 1), num(ops, 6, 2), num(ops, 6, 3), num(ops, 6, 4), num(ops, 6, 5)};
      text_matrix_ = line_matrix_;
    } else if (op == "BT") {
      line_matrix_ = text_matrix_ = Matrix{};
    } else if (op == "Tf") {
      if (ops.size() < 2 || ops[ops.size() - 2].kind != TokenKind::kName || ops.back().kind != TokenKind::kNumber)
        return {};
      gs.font_size = ops.back().number;
      auto loaded = font(resources, ops[ops.size() - 2].text);
      if (!loaded) return fail(std::move(loaded.error()));
      gs.font = std::move(*loaded);
    } else if (op == "Tc") {
      if (numbers(ops, 1)) gs.char_space = ops.back().number;
    } else if (op == "Tw") {
      if (numbers(ops, 1)) gs.word_space = ops.back().number;
    } else if (op == "Tz") {
      if (numbers(ops, 1)) gs.hscale = ops.back().number / 100.0;
    } else if (op == "TL") {
      if (numbers(ops, 1)) gs.leading = ops.back().number;
    } else if (op == "Ts") {
      if (numbers(ops, 1)) gs.rise = ops.back().number;
    } else if (op == "q") {
      if (stack_.size() < kStateStackLimit) stack_.push_back(state_);
    } else if (op == "Q") {
      if (!stack_.empty()) {
        state_ = std::move(stack_.back());
        stack_.pop_back();
      }
    } else if (op == "cm") {
      if (!numbers(ops, 6)) return {};
      Matrix m{num(ops, 6, 0), num(ops, 6, 1), num(ops, 6, 2), num(ops, 6, 3), num(ops, 6, 4), num(ops, 6, 5)};
      gs.ctm = m.then(gs.ctm);
    } else if (op == "Do") {
      if (ops.empty() || ops.back().kind != TokenKind::kName) return {};
      return run_form(resources, ops.back().text, depth);
    }
    return {};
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
    Status status = run_stream(form, form_resources.isDictionary() ? form_resources : resources, depth + 1);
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

  void show(const std::string& bytes) {
    GraphicsState& gs = state_;
    if (!gs.font) gs.font = Font::load(QPDFObjectHandle::newNull());
    shown_.clear();
    gs.font->decode(bytes, shown_);
    run_start_ = glyphs_.size();
    const double fs = gs.font_size, th = gs.hscale;
    for (const ShownGlyph& g : shown_) {
      const double tx = (g.width * fs + gs.char_space + (g.word_space ? gs.word_space : 0)) * th;
      if (!g.text.empty()) place(g, fs, th);
      text_matrix_ = Matrix{1, 0, 0, 1, tx, 0}.then(text_matrix_);
      if (over_budget_) return;
    }
  }

  void place(const ShownGlyph& g, double fs, double th) {
    const GraphicsState& gs = state_;
    const Matrix tm_ctm = text_matrix_.then(gs.ctm);
    const Matrix trm = Matrix{fs * th, 0, 0, fs, 0, gs.rise}.then(tm_ctm);
    double x = trm.e, y = trm.f;
    const double adv = g.width * fs * th;
    double ex = x + adv * tm_ctm.a, ey = y + adv * tm_ctm.b;
    double size = std::hypot(trm.c, trm.d) * gs.font->size_scale();
    // Positions are kept as floats: a glyph beyond their range is off any page.
    constexpr double kFar = 1e30;
    if (!(std::abs(x) < kFar && std::abs(y) < kFar && std::abs(ex) < kFar && std::abs(ey) < kFar)) return;
    if (!(size > 0 && size < kFar)) size = 1;
    const double angle = std::atan2(trm.b, trm.a);
    // A glyph whose text would not fit its record is damage, not text.
    if (!std::isfinite(angle) || g.text.size() > 0xFFFF) return;
    int rotation = static_cast<int>(std::lround(angle / (M_PI / 2))) & 3;
    auto turn = [rotation](double& px, double& py) {
      double ox = px, oy = py;
      switch (rotation) {
        case 1: px = oy; py = -ox; break;
        case 2: px = -ox; py = -oy; break;
        case 3: px = -oy; py = ox; break;
        default: break;
      }
    };
    turn(x, y);
    turn(ex, ey);
    if (text_.size() + g.text.size() > budget_) {
      over_budget_ = true;
      return;
    }
    // A run keeps its own glyph order, whatever widths the font claims; runs
    // are ordered by where they start.
    const float run_x = glyphs_.size() > run_start_ && glyphs_[run_start_].rotation == rotation &&
                                std::abs(glyphs_[run_start_].y - static_cast<float>(y)) < 0.01f * static_cast<float>(size)
                            ? glyphs_[run_start_].run_x
                            : static_cast<float>(x);
    if (glyphs_.size() > run_start_ && run_x == static_cast<float>(x)) run_start_ = glyphs_.size();
    glyphs_.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(std::max(x, ex)),
                       static_cast<float>(size), run_x, static_cast<std::uint32_t>(text_.size()),
                       static_cast<std::uint16_t>(g.text.size()), static_cast<std::uint8_t>(rotation)});
    text_ += g.text;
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

  std::string layout() const {
    std::string out;
    std::vector<std::uint32_t> order(glyphs_.size());
    std::iota(order.begin(), order.end(), 0);
    // Reading directions in order of first appearance, then lines top down.
    int first_seen[4] = {-1, -1, -1, -1};
    for (std::uint32_t i = 0; i < glyphs_.size(); ++i)
      if (first_seen[glyphs_[i].rotation] < 0) first_seen[glyphs_[i].rotation] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t l, std::uint32_t r) {
      const Glyph& a = glyphs_[l];
      const Glyph& b = glyphs_[r];
      if (a.rotation != b.rotation) return first_seen[a.rotation] < first_seen[b.rotation];
      return a.y > b.y;
    });
    std::vector<std::uint32_t> line;
    auto flush = [&] {
      if (line.empty()) return;
      std::stable_sort(line.begin(), line.end(),
                       [&](std::uint32_t l, std::uint32_t r) { return glyphs_[l].run_x < glyphs_[r].run_x; });
      if (!out.empty()) out += '\n';
      const Glyph* prev = nullptr;
      for (std::uint32_t i : line) {
        const Glyph& g = glyphs_[i];
        std::string_view t = glyph_text(g);
        if (prev) {
          const float size = std::max(prev->size, g.size);
          std::string_view pt = glyph_text(*prev);
          // Fake bold and shadows draw the same glyph twice.
          if (t == pt && std::abs(g.x - prev->x) < 0.1f * size && std::abs(g.y - prev->y) < 0.1f * size) continue;
          if (g.x - prev->x_end > 0.1f * size && pt.back() != ' ' && t.front() != ' ') out += ' ';
        }
        out += t;
        prev = &g;
      }
      line.clear();
    };
    float line_y = 0, line_size = 0;
    int line_rotation = -1;
    for (std::uint32_t i : order) {
      const Glyph& g = glyphs_[i];
      if (line.empty() || g.rotation != line_rotation || !same_line(line_y, line_size, g)) {
        flush();
        line_y = g.y;
        line_size = g.size;
        line_rotation = g.rotation;
      } else if (g.size > line_size) {
        // The line's largest glyphs carry its baseline.
        line_y = g.y;
        line_size = g.size;
      }
      line.push_back(i);
    }
    flush();
    return out;
  }

  FontCache& fonts_;
  std::size_t budget_;
  std::size_t work_ = 0;
  bool over_budget_ = false;
  GraphicsState state_;
  std::vector<GraphicsState> stack_;
  Matrix text_matrix_, line_matrix_;
  std::set<QPDFObjGen> active_forms_;
  std::map<std::string, std::shared_ptr<Font>> direct_fonts_;
  std::vector<ShownGlyph> shown_;
  std::vector<Glyph> glyphs_;
  std::size_t run_start_ = 0;
  std::string text_;
};

}  // namespace

Result<PageText> extract_page_text(QPDFObjectHandle page, FontCache& fonts, std::size_t budget) {
  reset_stream_limit_flag();
  Interpreter interpreter(fonts, budget);
  try {
    TROVEX_TRY(interpreter.run_page(page));
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  if (stream_limit_hit()) return failf("stream data exceeds {} bytes", kPdfStreamLimit);
  return interpreter.finish();
}

}  // namespace trovex::pdf
