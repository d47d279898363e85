// The page tree of a PDF, walked without recursion and within bounds before
// the reader enumerates the pages (its enumeration recurses once per level),
// and the attributes a page inherits from its ancestors.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "base/error.h"

namespace trovex::pdf {

// Real trees are a few levels deep (a balanced tree of 1,000 pages needs
// three or four); a 1,000-page document needs its pages plus a few hundred
// inner nodes at most.
inline constexpr std::size_t kPageTreeDepthLimit = 64;
inline constexpr std::size_t kPageTreeNodeLimit = 8'192;

// What is wrong with the tree, if anything: the message of its refusal, and
// whether it is over the page limit (else the tree is over its bounds, an
// invalid document, and the message is the cause).
struct PageTreeRefusal {
  bool over_page_limit = false;
  std::string message;
};

// A declared /Count over the page limit refuses before any page is read;
// else the tree is walked with an explicit stack: more pages than the limit,
// a tree deeper than kPageTreeDepthLimit levels of /Pages nodes (the root
// being the first) or over kPageTreeNodeLimit nodes is refused. A node with
// /Kids is an inner node, anything else a page (a node reached twice counts
// twice, as the reader's enumeration copies it). The reader still judges
// whatever else is wrong with the tree. May throw the reader's exceptions.
std::optional<PageTreeRefusal> check_page_tree(QPDF& qpdf);

// The value of an inheritable page attribute (/Resources, /MediaBox...): the
// page's own, else the nearest ancestor's through /Parent, looked up no
// further than the tree can be deep, so a long /Parent chain that is no
// tree costs nothing per page. Null when none is found.
QPDFObjectHandle inherited_attribute(QPDFObjectHandle page, const std::string& name);

}  // namespace trovex::pdf
