// Signed-image fixtures (see signing_fixtures.h).
#include "support/signing_fixtures.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

extern char **environ;

namespace sigfix {
namespace fs = std::filesystem;

// The exit code stays -1 when argv is empty, when the pipe or the process cannot be created, and
// when the tool dies from a signal. Callers can therefore treat every non-zero value as failure.
ToolResult RunTool(const std::vector<std::string> &argv) {
  ToolResult result;
  int pipeFds[2];
  if (argv.empty() || pipe(pipeFds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams go into the same pipe, so error text ends up in the result next to normal
  // output.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  // With an empty standard input, a tool that reads from it sees end of file instead of waiting
  // for a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char *> args;
  // posix_spawnp wants non-const pointers. They point into the strings of argv, which outlive the
  // call, and the list must end with a null pointer.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copy of the write end, or the read loop below would never see end
  // of file.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    result.output = "cannot start " + argv[0];
    return result;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a tool with more output than the pipe holds would
  // block on writing and never exit if the order were reversed. The call also reaps the child.
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Also throws for the -1 of a tool that could not be started or was killed. The command in the
// message is joined with spaces for reading only.
std::string RunToolOrThrow(const std::vector<std::string> &argv) {
  ToolResult r = RunTool(argv);
  if (r.exitCode != 0) {
    std::string cmd;
    for (const std::string &a : argv) cmd += a + " ";
    throw std::runtime_error("tool failed (" + std::to_string(r.exitCode) + "): " + cmd + "\n" + r.output);
  }
  return r.output;
}

Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const Bytes &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Everything already at path is deleted, so pass only a directory whose contents may be lost. The
// path is returned unchanged for use in an expression.
std::string FreshDir(const std::string &path) {
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

// Two lowercase digits per byte, high half first, so 0x0a becomes "0a". LowerHex yields the same
// form, so a digest from Sha can be compared directly with one printed by a tool.
std::string Hex(const Bytes &data) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : data) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

namespace {

// Guards both caches below, and is held while an entry is being made as well as while it is looked
// up.
std::mutex gMutex;
std::map<std::string, Pki> gPkis;
std::map<std::string, Bytes> gImages;

// Written to ext.cnf; Issued picks one of the bracketed sections by name. The time-stamping usage
// is critical and stands alone, as RFC 3161 requires of a time-stamp authority's certificate.
const char kExtensions[] =
    "[v3_ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
    "[v3_leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"
    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
    "[v3_tsa]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";

// Writes name.key and name.crt into dir. The key is left unencrypted by -nodes, so the signing
// tools can use it without asking for a passphrase.
void SelfSigned(const std::string &dir, const std::string &name, const std::string &subject, bool ca) {
  std::vector<std::string> argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                   dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt", "-days", "3650",
                                   "-subj", subject};
  if (ca) {
    // Unlike the v3_ca section, this key usage includes digitalSignature, so a self-signed CA may
    // also sign data itself and not just certificates.
    argv.insert(argv.end(), {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign,digitalSignature"});
  } else {
    argv.insert(argv.end(), {"-addext", "basicConstraints=CA:FALSE", "-addext", "keyUsage=critical,digitalSignature"});
  }
  RunToolOrThrow(argv);
}

// Makes a key and a request first, then has the issuer sign that request. The issuer's .crt and
// .key and the file ext.cnf must already be in dir, which fixes the order of the calls in MakePki.
void Issued(const std::string &dir, const std::string &name, const std::string &subject, const std::string &issuer,
            const std::string &extensions, int serial) {
  const std::string base = dir + "/" + name;
  RunToolOrThrow({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-out", base + ".csr",
                  "-subj", subject});
  // The serial is passed in so that openssl needs no serial file. Certificates of one issuer must
  // have different serials.
  RunToolOrThrow({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + issuer + ".crt", "-CAkey",
                  dir + "/" + issuer + ".key", "-set_serial", std::to_string(serial), "-days", "3650", "-extfile",
                  dir + "/ext.cnf", "-extensions", extensions, "-out", base + ".crt"});
}

}  // namespace

// The lock is held through the whole creation, so a second thread asking for the same directory
// waits and then finds the finished entry. If a tool fails, the exception leaves nothing in the
// cache, and the next call starts again from an empty directory.
const Pki &MakePki(const std::string &dir) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gPkis.find(dir);
  if (it != gPkis.end()) return it->second;
  // The first call for a directory wipes it, so fixtures that share it should be written after
  // this call.
  FreshDir(dir);
  {
    // The inner scope closes the stream, which flushes the file before openssl reads it.
    std::ofstream ext(dir + "/ext.cnf");
    ext << kExtensions;
  }
  SelfSigned(dir, "root", "/CN=Test Root CA", true);
  Issued(dir, "inter", "/CN=Test Intermediate CA", "root", "v3_ca", 2);
  Issued(dir, "signer", "/CN=Test Image Signer", "inter", "v3_leaf", 3);
  SelfSigned(dir, "other", "/CN=Other Signer", false);
  SelfSigned(dir, "tsaroot", "/CN=Test Time Stamp Root", true);
  Issued(dir, "tsa", "/CN=Test Time Stamp Authority", "tsaroot", "v3_tsa", 4);
  Pki pki;
  pki.dir = dir;
  pki.rootCert = dir + "/root.crt", pki.rootKey = dir + "/root.key";
  pki.interCert = dir + "/inter.crt", pki.interKey = dir + "/inter.key";
  pki.signerCert = dir + "/signer.crt", pki.signerKey = dir + "/signer.key";
  pki.otherCert = dir + "/other.crt", pki.otherKey = dir + "/other.key";
  pki.tsaRootCert = dir + "/tsaroot.crt", pki.tsaRootKey = dir + "/tsaroot.key";
  pki.tsaCert = dir + "/tsa.crt", pki.tsaKey = dir + "/tsa.key";
  pki.signerChain = dir + "/signer-chain.crt";
  // PEM files can be joined by appending them. The signer comes first, then its issuer; the root
  // is left out.
  Bytes chain = ReadFile(pki.signerCert);
  Bytes inter = ReadFile(pki.interCert);
  chain.insert(chain.end(), inter.begin(), inter.end());
  WriteFile(pki.signerChain, chain);
  // References to elements of a std::map stay valid when others are added, and nothing is erased
  // here, so the returned reference can be kept.
  return gPkis.emplace(dir, pki).first->second;
}

// The converted file is left beside the input as pemPath.der and is replaced on each call.
Bytes CertificateDer(const std::string &pemPath) {
  std::string der = RunToolOrThrow({"openssl", "x509", "-in", pemPath, "-outform", "DER", "-out", pemPath + ".der"});
  (void)der;
  return ReadFile(pemPath + ".der");
}

Bytes ToBeSigned(const Bytes &der) {
  const unsigned char *p = der.data();
  // d2i_X509 moves the pointer it is given past the parsed bytes, hence the separate variable p.
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) throw std::runtime_error("not a certificate");
  unsigned char *tbs = nullptr;
  // Starting from a null pointer makes OpenSSL allocate the buffer, which is why OPENSSL_free
  // releases it. A failed encoding has a size of zero or less and gives an empty result.
  const int size = i2d_re_X509_tbs(cert, &tbs);
  Bytes out(tbs, tbs + (size > 0 ? size : 0));
  OPENSSL_free(tbs);
  X509_free(cert);
  return out;
}

// Existing files in dir are kept, so it may be the directory of a PKI made earlier. The result is
// a copy, so a test can alter its image without changing the cached one.
Bytes FirmwareTestImage(const std::string &dir) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gImages.find(dir);
  if (it != gImages.end()) return it->second;
  fs::create_directories(dir);
  {
    std::ofstream src(dir + "/app.c");
    // The program needs no headers or libraries. Its volatile counter keeps a real load and store
    // in the code, and the initialized globals give the image data beside its code.
    src << "typedef unsigned long long u64;\n"
           "static volatile int counter = 3;\n"
           "int table[64] = {1, 2, 3, 4};\n"
           "const char message[] = \"image verification fixture\";\n"
           "u64 efi_main(void *image, void *system_table) {\n"
           "  (void)image; (void)system_table;\n"
           "  counter += table[1] + message[0];\n"
           "  return 0;\n"
           "}\n";
  }
  // There is no C runtime to supply stack protector support, so that is turned off, and the linker
  // is told to pull in no default libraries.
  RunToolOrThrow({"clang", "--target=x86_64-unknown-windows", "-ffreestanding", "-fno-stack-protector",
                  "-mno-red-zone", "-O1", "-c", dir + "/app.c", "-o", dir + "/app.obj"});
  RunToolOrThrow({"lld-link", "/nologo", "/subsystem:efi_application", "/entry:efi_main", "/nodefaultlib",
                  "/out:" + dir + "/app.efi", dir + "/app.obj"});
  Bytes image = ReadFile(dir + "/app.efi");
  gImages[dir] = image;
  return image;
}

// The input and output have fixed names in dir, so calls that share a directory must run one after
// another. The same holds for the other tool wrappers below that use fixed names.
Bytes SignSbsign(const std::string &dir, const Bytes &image, const std::string &key, const std::string &cert,
                 const std::string &addCert) {
  WriteFile(dir + "/sbsign-in.efi", image);
  std::vector<std::string> argv = {"sbsign", "--key", key, "--cert", cert};
  if (!addCert.empty()) argv.insert(argv.end(), {"--addcert", addCert});
  argv.insert(argv.end(), {"--output", dir + "/sbsign-out.efi", dir + "/sbsign-in.efi"});
  RunToolOrThrow(argv);
  return ReadFile(dir + "/sbsign-out.efi");
}

Bytes SignOsslsigncode(const std::string &dir, const Bytes &image, const std::string &key, const std::string &certs,
                       const Pki &pki, const OsslsignOptions &options) {
  const std::string in = dir + "/ossl-in.efi", out = dir + "/ossl-out.efi";
  WriteFile(in, image);
  // Removing the output of an earlier call means that the bytes read at the end come from this
  // run.
  fs::remove(out);
  std::vector<std::string> argv = {"osslsigncode", "sign", "-certs", certs, "-key", key, "-h", options.hash};
  if (options.nest) argv.push_back("-nest");
  // pki is used just for this step; without a time the signature carries no time stamp and pki is
  // ignored.
  if (options.timeStampAt) {
    argv.insert(argv.end(), {"-TSA-certs", pki.tsaCert, "-TSA-key", pki.tsaKey, "-TSA-time",
                             std::to_string(*options.timeStampAt)});
  }
  argv.insert(argv.end(), {"-in", in, "-out", out});
  RunToolOrThrow(argv);
  return ReadFile(out);
}

Bytes CertToEfiSigList(const std::string &dir, const std::string &certPem) {
  const std::string out = dir + "/cert.esl";
  RunToolOrThrow({"cert-to-efi-sig-list", certPem, out});
  return ReadFile(out);
}

// The variable name is an input to the signature, so the result is good for that variable alone.
// It also names the files, which keeps the results for different variables apart.
Bytes SignEfiSigList(const std::string &dir, const std::string &variable, const Bytes &lists, const std::string &key,
                     const std::string &cert) {
  const std::string in = dir + "/" + variable + ".esl", out = dir + "/" + variable + ".auth";
  WriteFile(in, lists);
  // A fixed time makes the signed time independent of the clock, so each update made here carries
  // the same one.
  RunToolOrThrow({"sign-efi-sig-list", "-t", "2024-01-01 00:00:00", "-k", key, "-c", cert, variable, in, out});
  return ReadFile(out);
}

Bytes HashToEfiSigList(const std::string &dir, const Bytes &image) {
  const std::string in = dir + "/hash-in.efi", out = dir + "/hash.esl";
  WriteFile(in, image);
  RunToolOrThrow({"hash-to-efi-sig-list", in, out});
  return ReadFile(out);
}

namespace {
// Drops everything that is not a hex digit, such as spaces, line ends and separators: " 3A:F0"
// becomes "3af0". Pass only the digest part, since letters a to f in other words would be kept.
std::string LowerHex(std::string s) {
  std::string out;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

std::string PesignDigest(const std::string &dir, const Bytes &image) {
  const std::string in = dir + "/pesign-in.efi";
  WriteFile(in, image);
  const std::string out = RunToolOrThrow({"pesign", "--hash", "--in=" + in});
  const size_t at = out.find("hash:");
  if (at == std::string::npos) throw std::runtime_error("pesign printed no hash: " + out);
  // Skips the five characters of "hash:" and stops before the line end. In "hash: ab12" the
  // newline is at 10, so 10 - 0 - 5 takes the five characters " ab12". With no newline the rest of
  // the output is taken.
  return LowerHex(out.substr(at + 5, out.find('\n', at) - at - 5));
}

std::string OsslsigncodeDigest(const std::string &dir, const Bytes &signedImage) {
  const std::string in = dir + "/osslverify-in.efi";
  WriteFile(in, signedImage);
  // The exit code is not checked, because verification can fail for a test certificate that the
  // tool does not trust while the digest is still printed. Only a missing digest line is an error.
  const ToolResult r = RunTool({"osslsigncode", "verify", "-in", in});
  const std::string key = "Calculated message digest :";
  const size_t at = r.output.find(key);
  if (at == std::string::npos) throw std::runtime_error("osslsigncode printed no digest: " + r.output);
  const size_t start = at + key.size();
  return LowerHex(r.output.substr(start, r.output.find('\n', start) - start));
}

// The 28-byte header holds the type, the list size, a header size left at 0 and the size of one
// signature. Only the first entry is measured, so all entries must have the same length. Two
// SHA-256 hashes give a signature size of 16 + 32 = 48 and a list size of 28 + 96 = 124; no
// entries give a bare header.
Bytes SignatureList(const EFI_GUID &type, const std::vector<Bytes> &entries, const EFI_GUID &owner) {
  const uint32_t dataSize = entries.empty() ? 0 : static_cast<uint32_t>(entries[0].size());
  const uint32_t signatureSize = 16 + dataSize;
  const uint32_t listSize = 28 + signatureSize * static_cast<uint32_t>(entries.size());
  Bytes out(28, 0);
  std::memcpy(out.data(), &type, 16);
  std::memcpy(out.data() + 16, &listSize, 4);
  std::memcpy(out.data() + 24, &signatureSize, 4);
  for (const Bytes &e : entries) {
    const uint8_t *o = reinterpret_cast<const uint8_t *>(&owner);
    out.insert(out.end(), o, o + 16);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

Bytes CertificateHashEntry(const Bytes &hash, const EFI_TIME &revocation) {
  Bytes out = hash;
  const uint8_t *t = reinterpret_cast<const uint8_t *>(&revocation);
  out.insert(out.end(), t, t + sizeof(EFI_TIME));
  return out;
}

Bytes Sha(int bits, const Bytes &data) {
  // Values other than 1, 256 and 384 select SHA-512.
  const EVP_MD *md = bits == 1 ? EVP_sha1() : bits == 256 ? EVP_sha256() : bits == 384 ? EVP_sha384() : EVP_sha512();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  return Bytes(out, out + size);
}

namespace {
// A field that would run past the end reads as 0, so the parsers below can be given a truncated
// image.
uint32_t Read32(const Bytes &b, size_t off) {
  uint32_t v = 0;
  if (off + 4 <= b.size()) std::memcpy(&v, b.data() + off, 4);
  return v;
}
uint16_t Read16(const Bytes &b, size_t off) {
  uint16_t v = 0;
  if (off + 2 <= b.size()) std::memcpy(&v, b.data() + off, 2);
  return v;
}
size_t CertDirOffset(const Bytes &image) {
  const uint32_t pe = Read32(image, 0x3c);
  const uint16_t magic = Read16(image, pe + 24);
  // The certificate table is directory 4. From the PE signature that is 24 bytes of signature and
  // COFF header, 96 (PE32) or 112 (PE32+) fixed optional header bytes and 4 * 8 bytes of earlier
  // directories: 0x98 or 0xa8.
  return pe + (magic == 0x10b ? 0x98 : 0xa8);
}
}  // namespace

std::pair<uint32_t, uint32_t> CertificateDirectory(const Bytes &image) {
  const size_t at = CertDirOffset(image);
  return {Read32(image, at), Read32(image, at + 4)};
}

// Writes without a bounds check, unlike the reading side, so the image must be long enough to hold
// the directory entry. The table itself is not touched.
void SetCertificateDirectory(Bytes &image, uint32_t offset, uint32_t size) {
  const size_t at = CertDirOffset(image);
  std::memcpy(image.data() + at, &offset, 4);
  std::memcpy(image.data() + at + 4, &size, 4);
}

std::vector<Bytes> ImageSignatures(const Bytes &image) {
  std::vector<Bytes> out;
  auto [offset, size] = CertificateDirectory(image);
  // For this directory the first field is a file offset, not an RVA, so it indexes the bytes
  // directly.
  size_t at = offset;
  const size_t end = static_cast<size_t>(offset) + size;
  // The whole table must lie inside the file; if it does not, the result is empty.
  while (at + 8 <= end && end <= image.size()) {
    const uint32_t length = Read32(image, at);
    const uint16_t type = Read16(image, at + 6);
    // The length counts the 8-byte entry header. A smaller value must end the loop, since a length
    // of 0 would never advance it, and an entry reaching past the table is dropped.
    if (length < 8 || at + length > end) break;
    if (type == 2) out.emplace_back(image.begin() + static_cast<long>(at) + 8, image.begin() + static_cast<long>(at + length));
    // Entries are padded to 8 bytes, so one of length 13 moves on by 16.
    at += (length + 7) & ~7u;
  }
  return out;
}

// Positions and sizes are written as given, without checks for overlap, order or alignment, since
// odd layouts are the purpose. Only values left at 0 that are documented as computed are derived
// here.
Bytes ComposePe(const RawPe &def) {
  uint32_t end = def.sizeOfHeaders;
  uint32_t imageEnd = def.sizeOfHeaders;
  for (const RawSection &s : def.sections) {
    end = std::max(end, s.pointerToRawData + s.sizeOfRawData);
    imageEnd = std::max(imageEnd, s.virtualAddress + std::max(s.virtualSize, s.sizeOfRawData));
  }
  const uint32_t fileSize = def.fileSize != 0 ? def.fileSize : end;
  Bytes b(fileSize, 0);
  // These writers do not check bounds, so the file size, given or computed, must cover the headers
  // and the whole section table.
  auto put16 = [&](size_t off, uint16_t v) { std::memcpy(b.data() + off, &v, 2); };
  auto put32 = [&](size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); };
  auto put64 = [&](size_t off, uint64_t v) { std::memcpy(b.data() + off, &v, 8); };
  put16(0, 0x5a4d);
  put32(0x3c, def.lfanew);
  const size_t pe = def.lfanew;
  put32(pe, 0x00004550);
  put16(pe + 4, def.machine);
  put16(pe + 6, static_cast<uint16_t>(def.sections.size()));
  // The optional header shrinks with the number of directories, and the section table moves with
  // it: 16 directories give 240 bytes for PE32+, 4 give 144.
  const uint32_t optSize = (def.pe32 ? 96 : 112) + 8 * def.directories;
  put16(pe + 20, static_cast<uint16_t>(optSize));
  put16(pe + 22, 0x0022);
  const size_t opt = pe + 24;
  put16(opt, def.pe32 ? 0x10b : 0x20b);
  put32(opt + 16, 0x1000);  // AddressOfEntryPoint
  if (def.pe32) {
    put32(opt + 28, static_cast<uint32_t>(def.imageBase));
  } else {
    put64(opt + 24, def.imageBase);
  }
  put32(opt + 32, 0x1000);  // SectionAlignment
  put32(opt + 36, 0x200);   // FileAlignment
  // Rounds the highest section end up to a page and adds one spare page: an end of 0x2400 gives
  // 0x4000.
  const uint32_t sizeOfImage = def.sizeOfImage != 0 ? def.sizeOfImage : ((imageEnd + 0xfff) & ~0xfffu) + 0x1000;
  put32(opt + 56, sizeOfImage);
  put32(opt + 60, def.sizeOfHeaders);
  put16(opt + 68, def.subsystem);
  put32(opt + (def.pe32 ? 92 : 108), def.directories);
  const size_t table = opt + optSize;
  for (size_t i = 0; i < def.sections.size(); i++) {
    const RawSection &s = def.sections[i];
    const size_t h = table + 40 * i;
    const std::string name = ".s" + std::to_string(i);
    std::memcpy(b.data() + h, name.data(), std::min<size_t>(name.size(), 8));
    put32(h + 8, s.virtualSize);
    put32(h + 12, s.virtualAddress);
    put32(h + 16, s.sizeOfRawData);
    put32(h + 20, s.pointerToRawData);
    put32(h + 36, 0x40000040);
    // The second condition lets a header claim more raw data than a shortened file holds. The
    // pattern wraps at 256, so a fill of 0xfe gives fe, ff, 00. Where raw ranges overlap, the
    // later section in the table wins.
    for (uint32_t k = 0; k < s.sizeOfRawData && s.pointerToRawData + k < b.size(); k++)
      b[s.pointerToRawData + k] = static_cast<uint8_t>(s.fill + k);
  }
  // Trailing bytes start exactly at fileSize and are not counted in any header, so a certificate
  // table put here still needs SetCertificateDirectory.
  b.insert(b.end(), def.trailing.begin(), def.trailing.end());
  return b;
}

}  // namespace sigfix
