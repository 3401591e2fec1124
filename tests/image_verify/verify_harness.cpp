// Shared signed-image fixtures of the image verification tests.
#include "image_verify/verify_harness.h"

namespace ivtest {

// Makes the whole set of signed images on the first call and returns the same object afterwards,
// so the signing tools run once per process. The object is not freed, which keeps references to it
// valid until exit. Order matters inside: the directory comes first, then the keys and the
// unsigned image, and the nested signature is added to the finished osslsigned image.
const Signed &SignedImages() {
  static const Signed *s = [] {
    auto *x = new Signed;
    x->dir = sigfix::FreshDir(std::string(TEST_WORK_DIR) + "/image_verify");
    x->pki = sigfix::MakePki(x->dir + "/pki");
    x->image = sigfix::FirmwareTestImage(x->dir);
    const sigfix::Pki &p = x->pki;
    x->sbsigned = sigfix::SignSbsign(x->dir, x->image, p.signerKey, p.signerCert, p.interCert);
    x->osslsigned = sigfix::SignOsslsigncode(x->dir, x->image, p.signerKey, p.signerChain, p, {"sha256", false, std::nullopt});
    x->sha384 = sigfix::SignOsslsigncode(x->dir, x->image, p.signerKey, p.signerChain, p, {"sha384", false, std::nullopt});
    x->timestamped = sigfix::SignOsslsigncode(x->dir, x->image, p.signerKey, p.signerChain, p,
                                              {"sha256", false, uint64_t{1622505600}});
    x->nested = sigfix::SignOsslsigncode(x->dir, x->osslsigned, p.otherKey, p.otherCert, p, {"sha256", true, std::nullopt});
    x->md5 = sigfix::SignOsslsigncode(x->dir, x->image, p.signerKey, p.signerChain, p, {"md5", false, std::nullopt});
    return x;
  }();
  return *s;
}

}  // namespace ivtest
