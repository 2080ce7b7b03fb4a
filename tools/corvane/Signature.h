/* Detached OpenPGP signatures of a manifest: checked with gpgv, made with gpg. Both run by
   execve with fixed arguments, never through a shell. */
#ifndef CORVANE_TOOLS_SIGNATURE_H
#define CORVANE_TOOLS_SIGNATURE_H

#include <string>
#include <vector>

namespace corvane_host {

struct SignatureCheck {
    /* "good", "missing", "bad", "untrusted key", "expired key", "revoked key",
       "not a signature", "error". */
    std::string result;
    std::string signatureFile; // the signature checked, empty when there is none
    std::string key;           // fingerprint, or long key id, of the signing key when known
    std::string user;          // the key's user id when known
    std::string problem;       // what is wrong, in words, when the result is not "good"
};

/* Checks manifest + ".sig" (or, when there is none, + ".asc") against the keyrings (*.gpg)
   of trustedDirectory, and nothing else: gpgv runs with an empty home directory of its own.
   What gpgv checks are private copies of manifestBytes (the manifest as the caller read it,
   and will use) and of the signature, so that neither can change between the check and its
   use. */
SignatureCheck checkManifestSignature(const std::string& manifest, const std::string& manifestBytes,
                                      const std::string& trustedDirectory);

/* The outcome of a check from gpgv's status lines (--status-fd) and its exit status, into
   check: "good" only with a GOODSIG and a VALIDSIG, exit status 0 and nothing that speaks
   against it. A key id is taken only in the form gpgv writes one; the user id keeps gpgv's %XX
   escapes and gets the same for each byte that is not printable UTF-8. */
void readGpgvStatus(const std::string& status, int exitStatus, const std::string& trustedDirectory,
                    SignatureCheck& check);

/* Signs manifest with gpg and the caller's own keys (its GNUPGHOME): manifest + ".sig", a
   binary detached signature. False with problem (gpg's last message) when it fails. */
bool signManifest(const std::string& manifest, const std::string& keyId, std::string& problem);

/* Runs program with argv (argv[0] included) and env, standard input from /dev/null; its
   standard output and error are returned. The exit status, or 128 + the signal, or -1 with
   err set when it could not be started. */
int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>* env,
               std::string& out, std::string& err);

} // namespace corvane_host

#endif
