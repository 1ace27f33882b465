/*
 * Converts between X25519 public keys and representatives with the field helpers. Encode uses Chi
 * to turn away keys without a representative, then divides two field elements and takes a root
 * with Sqrt; Decode runs the map forward from that root. The constructor computes the constants
 * once and the const methods only read them, so one instance from GetElligator can be shared.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include "crypto/Elligator.h"

namespace i2p
{
namespace crypto
{
namespace
{
	// exponents, little-endian: (p - 1) / 2 = 2^254 - 10, (p - 1) / 4 = 2^253 - 5, (p + 3) / 8 = 2^252 - 2
	const uint8_t kPm1Div2[32] = {
		0xf6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
		0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f };
	const uint8_t kPm1Div4[32] = {
		0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
		0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f };
	const uint8_t kPp3Div8[32] = {
		0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
		0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f };
}

	Elligator2::Elligator2 ()
	{
		m_A = FeFromU64 (486662);
		m_MinusA = FeNeg (m_A);
		// 2 is not a square mod p, so 2^((p - 1) / 2) is -1 and 2^((p - 1) / 4) is a square root
		// of -1.
		m_SqrtMinusOne = FePowPublic (FeFromU64 (2), kPm1Div4);
		m_NonSquare = FeFromU64 (2);
		m_HalfOne = FeInvert (FeFromU64 (2));
	}

	Fe25519 Elligator2::Chi (const Fe25519& a) const
	{
		return FePowPublic (a, kPm1Div2);
	}

	uint64_t Elligator2::IsUpperHalf (const Fe25519& a)
	{
		// for a in [0, p): 2a mod p is odd exactly when a > (p - 1) / 2
		return FeIsOdd (FeAdd (a, a));
	}

	Fe25519 Elligator2::Sqrt (const Fe25519& a) const
	{
		// c^2 = a * a^((p - 1) / 4), and for a nonzero square a that factor is 1 or -1; when it is
		// -1, the multiplication by sqrt(-1) below corrects c.
		Fe25519 c = FePowPublic (a, kPp3Div8);
		Fe25519 minusOne = FeNeg (FeOne ());
		FeCmov (c, FeMul (c, m_SqrtMinusOne), FeEqual (FePowPublic (a, kPm1Div4), minusOne));
		FeCmov (c, FeNeg (c), IsUpperHalf (c));
		return c;
	}

	bool Elligator2::Encode (const uint8_t * key, uint8_t * encoded, int tweak, bool useRandom) const
	{
		// all 256 bits count: bit 255 adds 2^255 = 19 (mod p)
		Fe25519 u = FeAdd (FeFromBytes (key), FeFromU64 (19 * uint64_t (key[31] >> 7)));
		Fe25519 w = FeNeg (FeAdd (u, m_A));
		Fe25519 uw2 = FeMul (FeMul (u, w), FeFromU64 (2));
		if (FeEqual (Chi (uw2), FeNeg (FeOne ()))) return false;

		uint8_t R = 0;
		uint64_t useW = tweak ? 1 : 0;
		if (useRandom)
		{
			RAND_bytes (&R, 1);
			useW = R & 1;
		}
		// s := w / 2u or u / 2w
		Fe25519 num = u, den = w;
		FeCmov (num, w, useW);
		FeCmov (den, u, useW);
		// Both fractions are squares exactly when 2uw is, since w / 2u = 2uw / (2u)^2, so the Chi
		// test above settles either choice.
		Fe25519 s = FeMul (num, FeInvert (FeAdd (den, den)));
		FeToBytes (Sqrt (s), encoded);
		// The root is at most 2^254 - 10, so bits 254 and 255 are free to carry random bits.
		if (useRandom) encoded[31] |= R & 0xC0;
		OPENSSL_cleanse (&R, 1);
		return true;
	}

	bool Elligator2::Decode (const uint8_t * encoded, uint8_t * key) const
	{
		uint8_t buf[32];
		for (int i = 0; i < 32; i++) buf[i] = encoded[i];
		buf[31] &= 0x3F;
		Fe25519 r = FeFromBytes (buf);
		if (IsUpperHalf (r)) return false;
		// v := -A / (1 + 2 r^2)
		Fe25519 r2 = FeSq (r);
		// The divisor is never 0: r^2 = -1/2 has no solution, as -1 is a square mod p and 2 is
		// not.
		Fe25519 v = FeMul (m_MinusA, FeInvert (FeAdd (FeOne (), FeAdd (r2, r2))));
		// e := v^3 + A v^2 + v; u := v when e is a square, else -v - A
		Fe25519 v2 = FeSq (v);
		Fe25519 e = FeAdd (FeAdd (FeMul (v2, v), FeMul (m_A, v2)), v);
		Fe25519 u = FeSub (FeNeg (v), m_A);
		FeCmov (u, v, FeEqual (Chi (e), FeOne ()));
		FeToBytes (u, key);
		return true;
	}

	const Elligator2 * GetElligator ()
	{
		static const Elligator2 instance;
		return &instance;
	}
}
}
