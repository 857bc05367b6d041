// The viewer's page, built into the binary: no CDN, nothing fetched from
// elsewhere. Each "__TOKEN__" of the page is replaced by the session's
// token: its own requests carry it in the URL (not left to the cookie being
// stored in time), and those that act (release, rating) in a header too.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_PAGE_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_PAGE_H_

namespace viewer {

extern const char kPageHtml[];
extern const char kPageScript[];
extern const char kPageStyle[];

}  // namespace viewer

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_PAGE_H_
