#ifndef ZORV_FIELD25519_H__
#define ZORV_FIELD25519_H__

// Arithmetic in GF(2^255 - 19) on five 51-bit limbs, shared by the Ed25519 group code and the
// Elligator2 map. Every operation runs in time independent of the values it works on; only
// FePowPublic looks at its exponent, which must be a public constant.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace i2p
{
namespace crypto
{
	struct Fe25519
	{
		uint64_t v[5];
	};

	namespace fe25519_detail
	{
		constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

		inline uint64_t Load64 (const uint8_t * s)
		{
			uint64_t r = 0;
			for (int i = 7; i >= 0; i--) r = (r << 8) | s[i];
			return r;
		}

		// Brings every limb below 2^51 (plus a small excess in limb 0).
		inline void Carry (Fe25519& a)
		{
			uint64_t c;
			c = a.v[0] >> 51; a.v[0] &= kMask51; a.v[1] += c;
			c = a.v[1] >> 51; a.v[1] &= kMask51; a.v[2] += c;
			c = a.v[2] >> 51; a.v[2] &= kMask51; a.v[3] += c;
			c = a.v[3] >> 51; a.v[3] &= kMask51; a.v[4] += c;
			c = a.v[4] >> 51; a.v[4] &= kMask51; a.v[0] += c * 19;
		}
	}

	inline Fe25519 FeZero () { return Fe25519{{0, 0, 0, 0, 0}}; }
	inline Fe25519 FeOne () { return Fe25519{{1, 0, 0, 0, 0}}; }
	inline Fe25519 FeFromU64 (uint64_t x)
	{
		Fe25519 r{{x & fe25519_detail::kMask51, x >> 51, 0, 0, 0}};
		return r;
	}

	// 32 bytes little-endian; bit 255 is ignored. Values from p to 2^255 - 1 are accepted
	// and behave as their residue.
	inline Fe25519 FeFromBytes (const uint8_t * s)
	{
		using namespace fe25519_detail;
		Fe25519 r;
		r.v[0] = Load64 (s) & kMask51;
		r.v[1] = (Load64 (s + 6) >> 3) & kMask51;
		r.v[2] = (Load64 (s + 12) >> 6) & kMask51;
		r.v[3] = (Load64 (s + 19) >> 1) & kMask51;
		r.v[4] = (Load64 (s + 24) >> 12) & kMask51;
		return r;
	}

	// The canonical residue in [0, p), 32 bytes little-endian.
	inline void FeToBytes (const Fe25519& a, uint8_t * out)
	{
		using namespace fe25519_detail;
		Fe25519 t = a;
		Carry (t); Carry (t);
		// t < 2^255 + small; subtract p once when t >= p
		uint64_t q = (t.v[0] + 19) >> 51;
		q = (t.v[1] + q) >> 51;
		q = (t.v[2] + q) >> 51;
		q = (t.v[3] + q) >> 51;
		q = (t.v[4] + q) >> 51;
		t.v[0] += 19 * q;
		uint64_t c;
		c = t.v[0] >> 51; t.v[0] &= kMask51; t.v[1] += c;
		c = t.v[1] >> 51; t.v[1] &= kMask51; t.v[2] += c;
		c = t.v[2] >> 51; t.v[2] &= kMask51; t.v[3] += c;
		c = t.v[3] >> 51; t.v[3] &= kMask51; t.v[4] += c;
		t.v[4] &= kMask51;
		uint64_t w[4];
		w[0] = t.v[0] | (t.v[1] << 51);
		w[1] = (t.v[1] >> 13) | (t.v[2] << 38);
		w[2] = (t.v[2] >> 26) | (t.v[3] << 25);
		w[3] = (t.v[3] >> 39) | (t.v[4] << 12);
		for (int i = 0; i < 4; i++)
			for (int j = 0; j < 8; j++)
				out[8 * i + j] = uint8_t (w[i] >> (8 * j));
	}

	inline Fe25519 FeAdd (const Fe25519& a, const Fe25519& b)
	{
		Fe25519 r;
		for (int i = 0; i < 5; i++) r.v[i] = a.v[i] + b.v[i];
		fe25519_detail::Carry (r);
		return r;
	}

	inline Fe25519 FeSub (const Fe25519& a, const Fe25519& b)
	{
		// a + 4p - b keeps every limb positive for inputs below 2^53
		Fe25519 r;
		r.v[0] = a.v[0] + 0x1FFFFFFFFFFFB4ULL - b.v[0];
		for (int i = 1; i < 5; i++) r.v[i] = a.v[i] + 0x1FFFFFFFFFFFFCULL - b.v[i];
		fe25519_detail::Carry (r);
		return r;
	}

	inline Fe25519 FeNeg (const Fe25519& a) { return FeSub (FeZero (), a); }

	inline Fe25519 FeMul (const Fe25519& a, const Fe25519& b)
	{
		using namespace fe25519_detail;
		typedef unsigned __int128 u128;
		const uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
		u128 t0 = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4 + (u128)a.v[2] * b3 + (u128)a.v[3] * b2 + (u128)a.v[4] * b1;
		u128 t1 = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4 + (u128)a.v[3] * b3 + (u128)a.v[4] * b2;
		u128 t2 = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] + (u128)a.v[3] * b4 + (u128)a.v[4] * b3;
		u128 t3 = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] + (u128)a.v[3] * b.v[0] + (u128)a.v[4] * b4;
		u128 t4 = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] + (u128)a.v[3] * b.v[1] + (u128)a.v[4] * b.v[0];
		Fe25519 r;
		r.v[0] = (uint64_t)t0 & kMask51; t1 += t0 >> 51;
		r.v[1] = (uint64_t)t1 & kMask51; t2 += t1 >> 51;
		r.v[2] = (uint64_t)t2 & kMask51; t3 += t2 >> 51;
		r.v[3] = (uint64_t)t3 & kMask51; t4 += t3 >> 51;
		r.v[4] = (uint64_t)t4 & kMask51;
		r.v[0] += (uint64_t)(t4 >> 51) * 19;
		r.v[1] += r.v[0] >> 51; r.v[0] &= kMask51;
		return r;
	}

	inline Fe25519 FeSq (const Fe25519& a) { return FeMul (a, a); }

	// a^e for a public exponent e, 32 bytes little-endian.
	inline Fe25519 FePowPublic (const Fe25519& a, const uint8_t * e)
	{
		Fe25519 r = FeOne ();
		for (int i = 255; i >= 0; i--)
		{
			r = FeSq (r);
			if ((e[i / 8] >> (i % 8)) & 1) r = FeMul (r, a);
		}
		return r;
	}

	// 1/a (0 for a = 0)
	inline Fe25519 FeInvert (const Fe25519& a)
	{
		static const uint8_t pMinus2[32] = {
			0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
			0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f };
		return FePowPublic (a, pMinus2);
	}

	// r := b when flag is 1, unchanged when 0
	inline void FeCmov (Fe25519& r, const Fe25519& b, uint64_t flag)
	{
		const uint64_t mask = 0 - flag;
		for (int i = 0; i < 5; i++) r.v[i] ^= mask & (r.v[i] ^ b.v[i]);
	}

	inline uint64_t FeIsZero (const Fe25519& a)
	{
		uint8_t s[32];
		FeToBytes (a, s);
		uint8_t acc = 0;
		for (int i = 0; i < 32; i++) acc |= s[i];
		return (uint64_t (acc) - 1) >> 63;
	}

	inline uint64_t FeEqual (const Fe25519& a, const Fe25519& b) { return FeIsZero (FeSub (a, b)); }

	inline uint64_t FeIsOdd (const Fe25519& a)
	{
		uint8_t s[32];
		FeToBytes (a, s);
		return s[0] & 1;
	}
}
}

#endif
