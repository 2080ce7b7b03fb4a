/* What the host makes of gpgv's status lines (readGpgvStatus), on real outputs of gpgv: the
   seeds of the fuzz target fuzz_gpg_status, made by tests/fuzz/make-gpg-status-seeds (one byte
   of exit status, then what gpgv wrote with --status-fd). Made again, the seeds carry new keys:
   the key ids below are those of the seeds kept in the repository. */
#include <gtest/gtest.h>

#include "Signature.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The macro must expand to something a std::string can be built from, naming the directory that
// holds the seeds. seedBytes puts a slash and the seed's name after it, so it needs no trailing
// slash.
const std::string seeds = CORVANE_GPG_STATUS_SEEDS;
// Handed to readGpgvStatus in both tests. The tests do not open it themselves: they look for this
// exact text in the problem of an untrusted key, so the expected sentences are built from it.
const std::string trusted = "/etc/corvane/trusted.gpg.d";

// Binary mode and stream buffer iterators keep each byte as it is, whitespace included, which
// matters because the first byte is a number and not text. A file that cannot be opened gives an
// empty string and no error, so the caller has to check for that.
std::string seedBytes(const std::string& name) {
    std::ifstream in(seeds + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SignatureStatus, RealOutputsOfGpgvGiveTheirResultKeyAndUser) {
    const std::string signer = "E1C1EC7B2215A400B5BFB12688962232788A47A1";
    const std::string signerUser = "Corvane Fuzz Signer <signer@example.org>";
    // The seed is a file name, and the other four fields are compared whole with what
    // readGpgvStatus leaves in the SignatureCheck. An empty string means that the field must come
    // out empty.
    struct Case {
        std::string seed;
        std::string result, key, user, problem;
    };
    // The length of the expected key differs by result. A good signature gives the full
    // fingerprint of 40 hex digits, while a bad one gives only the key id of 16, which is the
    // fingerprint's tail: 88962232788A47A1 ends the signer's
    // E1C1EC7B2215A400B5BFB12688962232788A47A1. With several signatures one answer is expected: in
    // good-and-unknown the unknown key decides, not the good signature. An expired signature
    // shares the result and the wording of an expired key.
    const std::vector<Case> cases = {
        {"good", "good", signer, signerUser, ""},
        {"good-armored", "good", signer, signerUser, ""},
        {"good-two-keyrings", "good", signer, signerUser, ""},
        {"good-rsa-sha512", "good", "AE9F9D8694DEA6949F088BD7DA84F23770543657",
         "Corvane Fuzz RSA <rsa@example.org>", ""},
        // The signing subkey's fingerprint, not its primary key's.
        {"good-subkey", "good", "3C7E7991B1754E3D9B38147B9415BAC7A00688BA",
         "Corvane Fuzz Other <other@example.org>", ""},
        {"good-two-signatures", "good", "AE9F9D8694DEA6949F088BD7DA84F23770543657",
         "Corvane Fuzz RSA <rsa@example.org>", ""},
        // gpgv's escapes (%25, %1B) as they are; a byte that is not UTF-8 escaped the same way.
        {"good-odd-user", "good", "DB6CF72EF78FCD047026FA94F78F74200EFA93C8",
         "Odd %2525 (paren) \xc3\xbc %1B[31m red <odd@example.org>", ""},
        {"good-not-utf8-user", "good", "830BC0D6FE97A319F17D02F95AF1F8D8C6F01A9D",
         "Not UTF-8 %FF%FE <latin@example.org>", ""},
        // A keyring that gpgv could not open: the good signature is no good.
        {"good-keyring-missing", "error", signer, signerUser,
         "the signature by key " + signer + " (" + signerUser +
             ") cannot be checked: gpgv exited with status 2"},
        {"bad", "bad", "88962232788A47A1", signerUser,
         "bad signature by key 88962232788A47A1 (" + signerUser +
             "): the manifest is not the one that was signed"},
        {"bad-rsa", "bad", "DA84F23770543657", "Corvane Fuzz RSA <rsa@example.org>",
         "bad signature by key DA84F23770543657 (Corvane Fuzz RSA <rsa@example.org>): the "
         "manifest is not the one that was signed"},
        {"expired-key", "expired key", "5BE7670A209313AE12DFC192C8EA4C5A30A2D3CD",
         "Corvane Fuzz Expiring <expiring@example.org>",
         "signed by key 5BE7670A209313AE12DFC192C8EA4C5A30A2D3CD (Corvane Fuzz Expiring "
         "<expiring@example.org>), which has expired"},
        {"expired-signature", "expired key", signer, signerUser,
         "signed by key " + signer + " (" + signerUser + "), which has expired"},
        {"revoked-key", "revoked key", "D75B9C7958D88D2AAED47D164E51C4705DE81CF9",
         "Corvane Fuzz Revoked <revoked@example.org>",
         "signed by key D75B9C7958D88D2AAED47D164E51C4705DE81CF9 (Corvane Fuzz Revoked "
         "<revoked@example.org>), which has been revoked"},
        {"unknown-key", "untrusted key", "E342ACA0C2614BC31D429D0FB50079E36CF8665A", "",
         "signed by key E342ACA0C2614BC31D429D0FB50079E36CF8665A, which is not in the keyrings "
         "of " +
             trusted},
        {"unknown-key-no-keyring", "untrusted key", signer, "",
         "signed by key " + signer + ", which is not in the keyrings of " + trusted},
        {"good-and-unknown", "untrusted key", "E342ACA0C2614BC31D429D0FB50079E36CF8665A", "",
         "signed by key E342ACA0C2614BC31D429D0FB50079E36CF8665A, which is not in the keyrings "
         "of " +
             trusted},
        // ERRSIG gives "-" for the fingerprint of a signature that names none: the key id stays.
        {"unknown-key-no-fingerprint", "untrusted key", "0123456789ABCDEF", "",
         "signed by key 0123456789ABCDEF, which is not in the keyrings of " + trusted},
        {"unknown-algorithm", "error", "0123456789ABCDEF", "",
         "the signature by key 0123456789ABCDEF cannot be checked"},
        {"truncated", "not a signature", "", "", "not a valid OpenPGP signature"},
        {"random", "not a signature", "", "", "not a valid OpenPGP signature"},
        {"text", "not a signature", "", "", "not a valid OpenPGP signature"},
        {"empty", "not a signature", "", "", "not a valid OpenPGP signature"},
        {"signed-message", "not a signature", "", "", "not a valid OpenPGP signature"},
        {"clearsigned", "not a signature", "", "", "not a valid OpenPGP signature"},
        {"keyring-as-signature", "not a signature", "", "", "not a valid OpenPGP signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const std::string bytes = seedBytes(c.seed);
        // This has to come before the split below: on an empty string substr(1) throws
        // std::out_of_range. Even a seed for which gpgv wrote nothing holds its exit status byte,
        // so no bytes at all means no usable file. The ASSERT ends the whole test at the first
        // such seed.
        ASSERT_FALSE(bytes.empty()) << "no seed " << seeds << "/" << c.seed;
        // A new object for each seed, so that no key or user of an earlier case can be taken for
        // this one's.
        corvane_host::SignatureCheck check;
        // Splits the seed: byte 0 is the exit status, the rest the status text, which may be
        // empty. The cast is needed where char is signed: a status of 200 would otherwise arrive
        // as -56.
        corvane_host::readGpgvStatus(bytes.substr(1), static_cast<unsigned char>(bytes[0]), trusted,
                                     check);
        // EXPECT and not ASSERT, so one run shows each field that differs, and the later seeds are
        // still checked.
        EXPECT_EQ(check.result, c.result);
        EXPECT_EQ(check.key, c.key);
        EXPECT_EQ(check.user, c.user);
        EXPECT_EQ(check.problem, c.problem);
    }
}

// These status texts are written by hand, to pin down how malformed or unusually ordered lines are
// read.
TEST(SignatureStatus, WhatGpgvDoesNotWriteNamesNoKey) {
    // The exit status is a plain int here, not a byte in front of the text. The user is not
    // compared on its own; it shows only inside the problem, as the (u) of the BADSIG case.
    struct Case {
        std::string name;
        std::string status;
        int exitStatus;
        std::string result, key, problem;
    };
    const std::string fpr = "E1C1EC7B2215A400B5BFB12688962232788A47A1";
    // Exit status 0 and a GOODSIG line are not enough: without a fingerprint in VALIDSIG the
    // result is "not a signature". A key id holding an escape sequence must leave the key empty
    // and stay out of the problem text. An ERRSIG after NODATA still decides the result and gives
    // its key. In the last case the key is the fingerprint from VALIDSIG, not the shorter id from
    // GOODSIG.
    const std::vector<Case> cases = {
        {"a VALIDSIG without a key id",
         "[GNUPG:] GOODSIG 88962232788A47A1 u\n[GNUPG:] VALIDSIG -\n", 0, "not a signature", "",
         "not a valid OpenPGP signature"},
        {"a BADSIG whose key id is no key id", "[GNUPG:] BADSIG \x1b[2J u\n", 1, "bad", "",
         "bad signature by a key that gpgv did not name (u): the manifest is not the one that "
         "was signed"},
        {"NODATA before an ERRSIG", "[GNUPG:] NODATA 1\n[GNUPG:] ERRSIG 0123456789ABCDEF 100\n", 2,
         "error", "0123456789ABCDEF", "the signature by key 0123456789ABCDEF cannot be checked"},
        {"status words split by tabs",
         "[GNUPG:]\tGOODSIG 88962232788A47A1 u\n[GNUPG:] GOODSIG\t88962232788A47A1\tu v\n"
         "[GNUPG:] VALIDSIG " +
             fpr + "\n",
         0, "good", fpr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        corvane_host::SignatureCheck check;
        corvane_host::readGpgvStatus(c.status, c.exitStatus, trusted, check);
        EXPECT_EQ(check.result, c.result);
        EXPECT_EQ(check.key, c.key);
        EXPECT_EQ(check.problem, c.problem);
    }
}

} // namespace
