/*
 * Bounds the page tree before it is enumerated and finds attributes a page leaves to its
 * ancestors. The check goes down through /Kids, depth first, while the lookup climbs /Parent.
 * Neither remembers visited nodes; both end on cyclic links because they count: a /Kids loop runs
 * into one of the tree limits, a /Parent loop into the step bound.
 */
#include "trovex-core/docextract/pdf/page_tree.h"

#include <vector>

#include <fmt/format.h>

#include "trovex-core/docextract/extract_document.h"

namespace trovex::pdf {

std::optional<PageTreeRefusal> check_page_tree(QPDF& qpdf) {
  const auto over_limit = [] { return PageTreeRefusal{true, fmt::format("PDF exceeds {} pages", kPdfPageLimit)}; };
  QPDFObjectHandle root = qpdf.getRoot().getKey("/Pages");
  if (!root.isDictionary()) return std::nullopt;
  // The declared count answers for most documents without touching a page.
  if (QPDFObjectHandle count = root.getKey("/Count");
      count.isInteger() && count.getIntValue() > static_cast<long long>(kPdfPageLimit))
    return over_limit();

  struct Open {
    QPDFObjectHandle kids;
    int next = 0;
  };
  std::vector<Open> stack;
  std::size_t nodes = 1, pages = 0;
  if (QPDFObjectHandle kids = root.getKey("/Kids"); kids.isArray()) stack.push_back({kids});
  while (!stack.empty()) {
    // Pushing a child may move the stack's storage and leave this reference dangling, so `next` is
    // advanced beforehand and `top` is not used after the push.
    Open& top = stack.back();
    if (top.next >= top.kids.getArrayNItems()) {
      stack.pop_back();
      continue;
    }
    QPDFObjectHandle kid = top.kids.getArrayItem(top.next++);
    // The root is counted from the start, and array entries that are no dictionary count here too,
    // though never as pages.
    if (++nodes > kPageTreeNodeLimit)
      return PageTreeRefusal{false, fmt::format("page tree has over {} nodes", kPageTreeNodeLimit)};
    QPDFObjectHandle grandkids = kid.isDictionary() ? kid.getKey("/Kids") : QPDFObjectHandle();
    if (!grandkids.isArray()) {
      if (kid.isDictionary() && ++pages > kPdfPageLimit) return over_limit();
      continue;
    }
    // The root is level 1, so this inner node is level stack.size() + 1.
    if (stack.size() + 1 > kPageTreeDepthLimit)
      return PageTreeRefusal{false, fmt::format("page tree is deeper than {} levels", kPageTreeDepthLimit)};
    stack.push_back({grandkids});
  }
  return std::nullopt;
}

QPDFObjectHandle inherited_attribute(QPDFObjectHandle page, const std::string& name) {
  QPDFObjectHandle node = page;
  // The page itself, then at most one ancestor per level of the tree.
  for (std::size_t step = 0; step <= kPageTreeDepthLimit && node.isDictionary(); ++step) {
    QPDFObjectHandle value = node.getKey(name);
    if (!value.isNull()) return value;
    node = node.getKey("/Parent");
  }
  return QPDFObjectHandle::newNull();
}

}  // namespace trovex::pdf
