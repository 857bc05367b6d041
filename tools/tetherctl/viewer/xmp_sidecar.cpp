/*
 * Builds a small XMP packet around a rating and hands its bytes to an atomic file write, whose
 * result the caller gets back.
 */
#include "tools/tetherctl/viewer/xmp_sidecar.h"

#include "platform/files.h"

namespace viewer {

std::string XmpSidecarText(int rating) {
  // The rating is written as given, in decimal: -1 yields xmp:Rating="-1".
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "  <rdf:Description rdf:about=\"\"\n"
         "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
         "   xmp:Rating=\"" +
         std::to_string(rating) +
         "\"/>\n"
         " </rdf:RDF>\n"
         "</x:xmpmeta>\n"
         "<?xpacket end=\"w\"?>\n";
}

bool WriteXmpSidecar(const std::string& imagePath, int rating) {
  const std::string text = XmpSidecarText(rating);
  // The suffix follows the full name, so a.jpg and a.raw get separate sidecars.
  return platform::WriteFileAtomically(imagePath + ".xmp",
                                       reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace viewer
