/*
 * Checks Elligator2 encoding and decoding of X25519 public keys against two references. Keys
 * generated by OpenSSL must survive a round trip, and decoded values must equal those of an
 * independent Python implementation. For the comparison, the script and the representatives go
 * into temporary files, python3 runs on them, and results are matched to inputs by line order.
 * Keys and most representatives are random, so each run covers different values.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/Elligator.h"
#include "crypto/CryptoTestUtil.h"

using namespace i2p::crypto;
using zorv_test::ToHex;

namespace
{
	// Returns the raw public key of a fresh key pair and discards the private half. EXPECT does
	// not stop the function, so a failed generation marks the test as failed and still returns 32
	// zero bytes.
	std::vector<uint8_t> NewX25519PublicKey ()
	{
		std::vector<uint8_t> pub (32);
		EVP_PKEY * pkey = EVP_PKEY_Q_keygen (nullptr, nullptr, "X25519");
		size_t len = 32;
		EXPECT_NE (pkey, nullptr);
		if (pkey) EVP_PKEY_get_raw_public_key (pkey, pub.data (), &len);
		EVP_PKEY_free (pkey);
		return pub;
	}

	// RFC 9380 section 6.7.1 (Elligator 2, with J = 486662, K = 1, Z = 2), written with Python
	// integers: reads representatives in hex, one a line, and prints the u coordinate in hex
	const char kRfc9380Script[] = R"PY(
import sys
p = 2**255 - 19
J, K, Z = 486662, 1, 2
def inv0(x): return pow(x, p - 2, p)
def is_square(x): return pow(x, (p - 1) // 2, p) in (0, 1)
def map_to_curve_elligator2(u):
    c1 = J * inv0(K) % p
    c2 = inv0(K * K)
    tv1 = Z * u * u % p
    x1 = (-c1) * inv0(1 + tv1) % p
    if x1 == 0: x1 = (-c1) % p
    gx1 = (x1**3 + c1 * x1 * x1 + c2 * x1) % p
    x2 = (-x1 - c1) % p
    gx2 = (x2**3 + c1 * x2 * x2 + c2 * x2) % p
    x = x1 if is_square(gx1) else x2
    assert is_square(gx1 if x == x1 else gx2)
    return x * K % p
for line in open(sys.argv[1]):
    line = line.strip()
    if not line: continue
    r = int.from_bytes(bytes.fromhex(line), 'little') & ((1 << 254) - 1)
    print(map_to_curve_elligator2(r).to_bytes(32, 'little').hex())
)PY";

	std::vector<std::string> RunRfc9380 (const std::vector<std::string>& reps)
	{
		const std::string dir = testing::TempDir () + "/zorv-elligator-" + std::to_string (::getpid ());
		const std::string script = dir + ".py", input = dir + ".txt";
		// The unnamed stream is destroyed at the end of this statement, which flushes and closes
		// the script before Python opens it. The block below closes the input file in the same
		// way.
		std::ofstream (script) << kRfc9380Script;
		{
			std::ofstream in (input);
			for (const auto& r: reps) in << r << "\n";
		}
		std::vector<std::string> out;
		// A helper that hangs is ended by timeout, which then exits with a non-zero status and so
		// fails the exit check below.
		FILE * p = popen (("timeout 120 /usr/bin/python3 " + script + " " + input).c_str (), "r");
		if (p)
		{
			char line[128];
			while (fgets (line, sizeof (line), p))
			{
				std::string s (line);
				while (!s.empty () && (s.back () == '\n' || s.back () == '\r')) s.pop_back ();
				out.push_back (s);
			}
			int rc = pclose (p);
			EXPECT_TRUE (WIFEXITED (rc) && WEXITSTATUS (rc) == 0) << "python helper failed";
		}
		std::remove (script.c_str ());
		std::remove (input.c_str ());
		return out;
	}
}

TEST (Elligator, RoundTripAndAboutHalfUnencodable)
{
	const Elligator2 * el = GetElligator ();
	const int n = 1000;
	int encodable = 0;
	for (int i = 0; i < n; i++)
	{
		auto key = NewX25519PublicKey ();
		uint8_t rep[32], back[32];
		// A key without a representative makes Encode return false. It is skipped and only lowers
		// the count checked at the end.
		if (!el->Encode (key.data (), rep)) continue;
		encodable++;
		ASSERT_TRUE (el->Decode (rep, back));
		ASSERT_EQ (ToHex (back, 32), ToHex (key)) << "random encoding";
		// both roots, chosen by the tweak, decode to the key
		for (int tweak: { 0, 1 })
		{
			ASSERT_TRUE (el->Encode (key.data (), rep, tweak, false));
			EXPECT_EQ (rep[31] & 0xC0, 0);
			ASSERT_TRUE (el->Decode (rep, back));
			ASSERT_EQ (ToHex (back, 32), ToHex (key)) << "tweak " << tweak;
			// the two top bits never change the decoded key
			for (uint8_t top: { 0x40, 0x80, 0xC0 })
			{
				uint8_t padded[32];
				memcpy (padded, rep, 32);
				padded[31] |= top;
				ASSERT_TRUE (el->Decode (padded, back));
				ASSERT_EQ (ToHex (back, 32), ToHex (key));
			}
		}
	}
	// binomial(1000, 1/2): 0.4 and 0.6 lie more than six standard deviations away
	EXPECT_GT (encodable, n * 4 / 10);
	EXPECT_LT (encodable, n * 6 / 10);
}

TEST (Elligator, DecodeRefusesUpperHalf)
{
	const Elligator2 * el = GetElligator ();
	// (p - 1) / 2 = 2^254 - 10 is the largest accepted value
	uint8_t r[32], out[32];
	memset (r, 0xFF, 32);
	// Bytes are little-endian: 2^254 - 1 is FF .. FF 3F, and taking 9 away leaves F6 in the lowest
	// byte. F7 then makes 2^254 - 9, the first refused value.
	r[0] = 0xF6; r[31] = 0x3F;
	EXPECT_TRUE (el->Decode (r, out));
	r[0] = 0xF7;
	EXPECT_FALSE (el->Decode (r, out));
	r[31] = 0xFF; // top bits are ignored, the value stays above the half
	EXPECT_FALSE (el->Decode (r, out));
	memset (r, 0xFF, 32);
	EXPECT_FALSE (el->Decode (r, out));
}

TEST (Elligator, DecodeMatchesRfc9380)
{
	const Elligator2 * el = GetElligator ();
	std::vector<std::string> reps, ours;
	// random representatives (those in range) and representatives of real keys
	while (reps.size () < 300)
	{
		uint8_t r[32], u[32];
		RAND_bytes (r, 32);
		// Every third entry comes from a real key. When Encode or Decode refuses, the size does
		// not change, so the same slot is tried again until it is filled.
		if (reps.size () % 3 == 0)
		{
			auto key = NewX25519PublicKey ();
			if (!el->Encode (key.data (), r)) continue;
		}
		if (!el->Decode (r, u)) continue;
		reps.push_back (ToHex (r, 32));
		ours.push_back (ToHex (u, 32));
	}
	// fixed small values too
	for (int v: { 0, 1, 2, 3 })
	{
		uint8_t r[32] = {0}, u[32];
		r[0] = uint8_t (v);
		ASSERT_TRUE (el->Decode (r, u));
		reps.push_back (ToHex (r, 32));
		ours.push_back (ToHex (u, 32));
	}
	auto theirs = RunRfc9380 (reps);
	// This must be an ASSERT: the loop below indexes theirs by position, and a helper that stopped
	// early would leave it shorter than reps.
	ASSERT_EQ (theirs.size (), reps.size ());
	for (size_t i = 0; i < reps.size (); i++)
		EXPECT_EQ (ours[i], theirs[i]) << "representative " << reps[i];
}

TEST (Elligator, SameInstanceEveryCall)
{
	EXPECT_EQ (GetElligator (), GetElligator ());
}
