// The viewer's page, built into the binary: no CDN, nothing fetched from
// elsewhere. The page's "__TOKEN__" is replaced by the session's token,
// which its requests that act (release, rating) carry in a header.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_PAGE_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_PAGE_H_

namespace viewer {

extern const char kPageHtml[];
extern const char kPageScript[];
extern const char kPageStyle[];

}  // namespace viewer

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_PAGE_H_
