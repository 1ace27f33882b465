/*
 * Implements point arithmetic on the Ed25519 curve and scalar arithmetic mod l, then builds
 * signing, RedDSA, key expansion and key blinding on them. The constructor derives the curve
 * constants and a table of base point multiples, which MulB reads for public keys, nonces and
 * blinding factors. Both signing methods differ in how they derive the nonce and then share
 * SignWithNonce. Hash outputs of 64 bytes pass through ReduceScalar64 before they serve as
 * scalars. After construction the object is only read, and GetEd25519 hands out one shared
 * instance.
 */
#include <cstring>
#include <initializer_list>
#include <utility>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include "util/Log.h"
#include "crypto/Ed25519.h"

namespace i2p
{
namespace crypto
{
namespace
{
	typedef unsigned __int128 u128;

	// l = 2^252 + 27742317777372353535851937790883648493, 64-bit limbs little-endian
	const uint64_t kL[4] = { 0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL };

	// (q - 1) / 4 = 2^253 - 5 and (q + 3) / 8 = 2^252 - 2, little-endian
	const uint8_t kExpQm1Div4[32] = {
		0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
		0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f };
	const uint8_t kExpQp3Div8[32] = {
		0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
		0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f };

	// Byte i lands in limb i / 8 at bit 8 * (i % 8), so byte 9 fills bits 8 to 15 of limb 1. The
	// limbs are cleared first because bytes are ORed in, and nbytes must not exceed 8 * nlimbs.
	void LoadLimbs (const uint8_t * in, size_t nbytes, uint64_t * limbs, size_t nlimbs)
	{
		for (size_t i = 0; i < nlimbs; i++) limbs[i] = 0;
		for (size_t i = 0; i < nbytes; i++) limbs[i / 8] |= uint64_t (in[i]) << (8 * (i % 8));
	}

	void StoreLimbs (const uint64_t * limbs, uint8_t * out32)
	{
		for (size_t i = 0; i < 32; i++) out32[i] = uint8_t (limbs[i / 8] >> (8 * (i % 8)));
	}

	// x (8 limbs, any 512-bit value) mod l, bit by bit with a masked subtraction
	void ReduceLimbs (const uint64_t * x, uint64_t * r)
	{
		r[0] = r[1] = r[2] = r[3] = 0;
		// Each round starts with r < l, so 2r + bit is at most 2l - 1: it fits in 254 bits, and a
		// single subtraction of l brings it below l again.
		for (int i = 511; i >= 0; i--)
		{
			const uint64_t bit = (x[i / 64] >> (i % 64)) & 1;
			r[3] = (r[3] << 1) | (r[2] >> 63);
			r[2] = (r[2] << 1) | (r[1] >> 63);
			r[1] = (r[1] << 1) | (r[0] >> 63);
			r[0] = (r[0] << 1) | bit;
			uint64_t t[4], borrow = 0;
			for (int j = 0; j < 4; j++)
			{
				u128 d = (u128)r[j] - kL[j] - borrow;
				t[j] = (uint64_t)d;
				// A negative difference wraps around in 128 bits and sets the whole upper half, so
				// its lowest bit is the borrow.
				borrow = (uint64_t)(d >> 64) & 1;
			}
			const uint64_t keep = 0 - borrow; // all ones when r < l
			for (int j = 0; j < 4; j++) r[j] = (r[j] & keep) | (t[j] & ~keep);
		}
	}

	// The parts are hashed in order as one message, which saves callers from joining them in a
	// buffer; digest must hold 64 bytes.
	void Sha512 (std::initializer_list<std::pair<const uint8_t *, size_t> > parts, uint8_t * digest)
	{
		EVP_MD_CTX * ctx = EVP_MD_CTX_new ();
		EVP_DigestInit_ex (ctx, EVP_sha512 (), nullptr);
		for (const auto& it: parts) EVP_DigestUpdate (ctx, it.first, it.second);
		unsigned int len = 64;
		EVP_DigestFinal_ex (ctx, digest, &len);
		EVP_MD_CTX_free (ctx);
	}

	// A flag of 1 replaces r with p and 0 keeps r. All four coordinates go through FeCmov either
	// way, so no branch depends on the flag.
	void PointCmov (EDDSAPoint& r, const EDDSAPoint& p, uint64_t flag)
	{
		FeCmov (r.x, p.x, flag);
		FeCmov (r.y, p.y, flag);
		FeCmov (r.z, p.z, flag);
		FeCmov (r.t, p.t, flag);
	}

	// 1 when a == b, for values below 2^63
	inline uint64_t CtEqual (uint64_t a, uint64_t b) { return ((a ^ b) - 1) >> 63; }
}

	void Ed25519::ReduceScalar64 (const uint8_t * in64, uint8_t * out32)
	{
		uint64_t x[8], r[4];
		LoadLimbs (in64, 64, x, 8);
		ReduceLimbs (x, r);
		StoreLimbs (r, out32);
		OPENSSL_cleanse (x, sizeof (x));
		OPENSSL_cleanse (r, sizeof (r));
	}

	void Ed25519::ScalarMulAdd (const uint8_t * a, const uint8_t * b, const uint8_t * c, uint8_t * out)
	{
		uint64_t al[4], bl[4], cl[4], prod[8] = {0}, r[4];
		LoadLimbs (a, 32, al, 4);
		LoadLimbs (b, 32, bl, 4);
		LoadLimbs (c, 32, cl, 4);
		for (int i = 0; i < 4; i++)
		{
			uint64_t carry = 0;
			for (int j = 0; j < 4; j++)
			{
				// This cannot overflow: (2^64 - 1)^2 plus two further values of at most 2^64 - 1
				// is exactly 2^128 - 1.
				u128 t = (u128)al[i] * bl[j] + prod[i + j] + carry;
				prod[i + j] = (uint64_t)t;
				carry = (uint64_t)(t >> 64);
			}
			// No earlier row has reached limb i + 4, so the carry is assigned rather than added.
			prod[i + 4] = carry;
		}
		// callers keep a * b below 2^511, so adding c cannot overflow 512 bits
		uint64_t carry = 0;
		for (int i = 0; i < 8; i++)
		{
			u128 t = (u128)prod[i] + (i < 4 ? cl[i] : 0) + carry;
			prod[i] = (uint64_t)t;
			carry = (uint64_t)(t >> 64);
		}
		ReduceLimbs (prod, r);
		StoreLimbs (r, out);
		OPENSSL_cleanse (al, sizeof (al)); OPENSSL_cleanse (bl, sizeof (bl));
		OPENSSL_cleanse (cl, sizeof (cl)); OPENSSL_cleanse (prod, sizeof (prod));
		OPENSSL_cleanse (r, sizeof (r));
	}

	void Ed25519::ScalarAdd (const uint8_t * a, const uint8_t * b, uint8_t * out)
	{
		uint64_t al[4], bl[4], sum[8] = {0}, r[4];
		LoadLimbs (a, 32, al, 4);
		LoadLimbs (b, 32, bl, 4);
		uint64_t carry = 0;
		for (int i = 0; i < 4; i++)
		{
			u128 t = (u128)al[i] + bl[i] + carry;
			sum[i] = (uint64_t)t;
			carry = (uint64_t)(t >> 64);
		}
		// Two 32-byte inputs can sum to 257 bits; limb 4 keeps the top one, so the inputs need not
		// be reduced beforehand.
		sum[4] = carry;
		ReduceLimbs (sum, r);
		StoreLimbs (r, out);
		OPENSSL_cleanse (al, sizeof (al)); OPENSSL_cleanse (bl, sizeof (bl));
		OPENSSL_cleanse (sum, sizeof (sum)); OPENSSL_cleanse (r, sizeof (r));
	}

	Ed25519::Ed25519 ()
	{
		// d = -121665 / 121666
		m_D = FeMul (FeNeg (FeFromU64 (121665)), FeInvert (FeFromU64 (121666)));
		// The order of these steps matters: RecoverX reads m_D and m_I, and Sum reads m_D2, so all
		// three must exist before the base point and the table are computed.
		m_D2 = FeAdd (m_D, m_D);
		// 2 is not a square mod q, so 2^((q - 1) / 2) is -1 and this power is a square root of -1.
		m_I = FePowPublic (FeFromU64 (2), kExpQm1Div4);
		// B: y = 4/5, x the even root
		Fe25519 by = FeMul (FeFromU64 (4), FeInvert (FeFromU64 (5)));
		Fe25519 bx = RecoverX (by);
		m_B = EDDSAPoint{ bx, by, FeOne (), FeMul (bx, by) };

		// row i holds k * 256^i * B for k = 1..128; the next row starts at 2 * 128 * 256^i * B
		m_BiPoints.resize (32 * 128 + 1);
		EDDSAPoint p = m_B;
		for (int i = 0; i < 32; i++)
		{
			EDDSAPoint acc = p;
			m_BiPoints[i * 128] = acc;
			for (int k = 2; k <= 128; k++)
			{
				// At k = 2 both operands are the same point, which the formula in Sum handles
				// without a special case.
				acc = Sum (acc, p);
				// Entry k of a row sits at offset k - 1; for i = 1 and k = 2, index 129 holds 512
				// * B.
				m_BiPoints[i * 128 + k - 1] = acc;
			}
			p = Double (acc);
		}
		// After 32 rows p is 256^32 * B, the weight of a carry out of the last byte in MulB.
		m_BiPoints[32 * 128] = p;
	}

	EDDSAPoint Ed25519::Neutral ()
	{
		return EDDSAPoint{ FeZero (), FeOne (), FeOne (), FeZero () };
	}

	// The addition law is complete on this curve, so equal, opposite and neutral inputs need no
	// branches. MulB and Mul rely on this when they add the neutral point.
	EDDSAPoint Ed25519::Sum (const EDDSAPoint& p1, const EDDSAPoint& p2) const
	{
		Fe25519 a = FeMul (FeSub (p1.y, p1.x), FeSub (p2.y, p2.x));
		Fe25519 b = FeMul (FeAdd (p1.y, p1.x), FeAdd (p2.y, p2.x));
		Fe25519 c = FeMul (FeMul (p1.t, m_D2), p2.t);
		Fe25519 zz = FeMul (p1.z, p2.z);
		Fe25519 d = FeAdd (zz, zz);
		Fe25519 e = FeSub (b, a), f = FeSub (d, c), g = FeAdd (d, c), h = FeAdd (b, a);
		return EDDSAPoint{ FeMul (e, f), FeMul (g, h), FeMul (f, g), FeMul (e, h) };
	}

	// Takes four squarings and four multiplications against the nine multiplications of Sum, and
	// does not read p.t. The value e comes out as -2xy.
	EDDSAPoint Ed25519::Double (const EDDSAPoint& p) const
	{
		Fe25519 a = FeSq (p.x), b = FeSq (p.y);
		Fe25519 zz = FeSq (p.z);
		Fe25519 c = FeAdd (zz, zz);
		Fe25519 h = FeAdd (a, b);
		Fe25519 e = FeSub (h, FeSq (FeAdd (p.x, p.y)));
		Fe25519 g = FeSub (a, b);
		Fe25519 f = FeAdd (c, g);
		return EDDSAPoint{ FeMul (e, f), FeMul (g, h), FeMul (f, g), FeMul (e, h) };
	}

	// Each byte of e selects one entry from its own table row, so no doublings are needed. With
	// byte 200 and no carry, neg is 1 and abs is 56: the digit is -56 and 1 carries into the next
	// byte. Byte 255 with a carry gives b = 256, hence digit 0 and another carry.
	EDDSAPoint Ed25519::MulB (const uint8_t * e) const
	{
		EDDSAPoint res = Neutral ();
		uint64_t carry = 0;
		for (int i = 0; i < 32; i++)
		{
			// signed digit in [-127, 128]: b > 128 stands for b - 256 with a carry into the next byte
			const uint64_t b = uint64_t (e[i]) + carry; // 0..256
			const uint64_t neg = (uint64_t (128) - b) >> 63;
			const uint64_t abs = b ^ ((b ^ (256 - b)) & (0 - neg));
			carry = neg;
			EDDSAPoint sel = Neutral ();
			// All 128 entries are visited so that memory access does not reveal the digit. For abs
			// = 0 none matches and sel stays neutral.
			for (uint64_t k = 1; k <= 128; k++)
				PointCmov (sel, m_BiPoints[i * 128 + k - 1], CtEqual (k, abs));
			// The negative of (x, y) is (-x, y), so t = xy changes sign as well. The negation is
			// computed for every digit and kept only when neg is 1.
			Fe25519 nx = FeNeg (sel.x), nt = FeNeg (sel.t);
			FeCmov (sel.x, nx, neg);
			FeCmov (sel.t, nt, neg);
			res = Sum (res, sel);
		}
		// A carry left after byte 31 is worth 256^32; dropping it would give a wrong result for
		// scalars whose top digit is negative.
		EDDSAPoint last = Neutral ();
		PointCmov (last, m_BiPoints[32 * 128], carry);
		return Sum (res, last);
	}

	EDDSAPoint Ed25519::Mul (const EDDSAPoint& p, const uint8_t * e) const
	{
		// double and always add, keeping the sum only when the bit is set
		EDDSAPoint res = Neutral ();
		for (int i = 255; i >= 0; i--)
		{
			res = Double (res);
			EDDSAPoint s = Sum (res, p);
			PointCmov (res, s, (e[i / 8] >> (i % 8)) & 1);
		}
		return res;
	}

	// Solves the curve equation for x^2 = (y^2 - 1) / (d y^2 + 1) and returns the even root. When
	// that quotient is not a square, the result does not satisfy the equation, which is why
	// DecodePublicKey tests the point afterwards.
	Fe25519 Ed25519::RecoverX (const Fe25519& y) const
	{
		Fe25519 y2 = FeSq (y);
		Fe25519 xx = FeMul (FeSub (y2, FeOne ()), FeInvert (FeAdd (FeMul (m_D, y2), FeOne ())));
		Fe25519 x = FePowPublic (xx, kExpQp3Div8);
		// For a square xx the candidate's square is either xx or -xx; in the second case
		// multiplying by the root of -1 corrects it.
		FeCmov (x, FeMul (x, m_I), 1 - FeEqual (FeSq (x), xx));
		FeCmov (x, FeNeg (x), FeIsOdd (x));
		return x;
	}

	bool Ed25519::IsOnCurve (const EDDSAPoint& p) const
	{
		Fe25519 zinv = FeInvert (p.z);
		Fe25519 x = FeMul (p.x, zinv), y = FeMul (p.y, zinv);
		Fe25519 x2 = FeSq (x), y2 = FeSq (y);
		// -x^2 + y^2 - 1 - d x^2 y^2
		Fe25519 v = FeSub (FeSub (FeSub (y2, x2), FeOne ()), FeMul (m_D, FeMul (x2, y2)));
		return FeIsZero (v);
	}

	EDDSAPoint Ed25519::DecodePublicKey (const uint8_t * buf) const
	{
		Fe25519 y = FeFromBytes (buf);
		Fe25519 x = RecoverX (y);
		// The top bit of the encoding is the parity of x. As q is odd, negating a nonzero x flips
		// its parity, so the even root is negated when the bit is 1.
		const uint64_t sign = buf[31] >> 7;
		FeCmov (x, FeNeg (x), FeIsOdd (x) ^ sign);
		EDDSAPoint p{ x, y, FeOne (), FeMul (x, y) };
		if (!IsOnCurve (p))
			LogPrint (eLogError, "Decoded point is not on 25519");
		return p;
	}

	void Ed25519::EncodePublicKey (const EDDSAPoint& p, uint8_t * buf)
	{
		Fe25519 zinv = FeInvert (p.z);
		Fe25519 x = FeMul (p.x, zinv), y = FeMul (p.y, zinv);
		FeToBytes (y, buf);
		// y is below 2^255, which leaves the top bit of byte 31 free for the parity of x.
		buf[31] |= uint8_t (FeIsOdd (x) << 7);
	}

	// The first 32 bytes of the output become the secret scalar and the last 32 the prefix that
	// Sign hashes into its nonce, so expandedKey needs 64 bytes.
	void Ed25519::ExpandPrivateKey (const uint8_t * seed, uint8_t * expandedKey)
	{
		Sha512 ({ { seed, 32 } }, expandedKey);
		// Clearing the low three bits makes the scalar a multiple of 8. The next step clears bit
		// 255 and sets bit 254, turning a top byte of 0xFF into 0x7F.
		expandedKey[0] &= 0xF8;
		expandedKey[31] = (expandedKey[31] & 0x3F) | 0x40;
	}

	void Ed25519::GeneratePublicKey (const uint8_t * scalar, uint8_t * pub) const
	{
		EncodePublicKey (MulB (scalar), pub);
	}

	void Ed25519::SignWithNonce (const uint8_t * r, const uint8_t * scalar, const uint8_t * publicKeyEncoded,
		const uint8_t * buf, size_t len, uint8_t * signature) const
	{
		uint8_t R[32], digest[64], h[32];
		EncodePublicKey (MulB (r), R);
		// R has to be encoded before this hash, because the challenge h binds the nonce point, the
		// public key and the message.
		Sha512 ({ { R, 32 }, { publicKeyEncoded, 32 }, { buf, len } }, digest);
		ReduceScalar64 (digest, h);
		memcpy (signature, R, 32);
		// A verifier can check S * B = R + h * A without knowing r or a. With h below l and a
		// 32-byte scalar, the product stays within the bound ScalarMulAdd needs.
		ScalarMulAdd (h, scalar, r, signature + 32); // S = r + h * a
	}

	void Ed25519::Sign (const uint8_t * expandedPrivateKey, const uint8_t * publicKeyEncoded,
		const uint8_t * buf, size_t len, uint8_t * signature) const
	{
		uint8_t digest[64], r[32];
		// The nonce depends only on the secret prefix and the message, so signing the same message
		// again gives the same signature.
		Sha512 ({ { expandedPrivateKey + 32, 32 }, { buf, len } }, digest);
		ReduceScalar64 (digest, r);
		SignWithNonce (r, expandedPrivateKey, publicKeyEncoded, buf, len, signature);
		OPENSSL_cleanse (digest, sizeof (digest));
		OPENSSL_cleanse (r, sizeof (r));
	}

	// The private key here is a bare 32-byte scalar with no prefix half, so the nonce takes its
	// secrecy from 80 fresh random bytes, and repeated signatures of one message differ.
	void Ed25519::SignRedDSA (const uint8_t * privateKey, const uint8_t * publicKeyEncoded,
		const uint8_t * buf, size_t len, uint8_t * signature) const
	{
		uint8_t T[80], digest[64], r[32];
		RAND_bytes (T, sizeof (T));
		Sha512 ({ { T, sizeof (T) }, { publicKeyEncoded, 32 }, { buf, len } }, digest);
		ReduceScalar64 (digest, r);
		SignWithNonce (r, privateKey, publicKeyEncoded, buf, len, signature);
		OPENSSL_cleanse (T, sizeof (T));
		OPENSSL_cleanse (digest, sizeof (digest));
		OPENSSL_cleanse (r, sizeof (r));
	}

	void Ed25519::CreateRedDSAPrivateKey (uint8_t * priv)
	{
		// ReduceScalar64 reads 64 bytes, so the upper half stays zero. The resulting key is below
		// l and is not clamped as in ExpandPrivateKey.
		uint8_t buf[64] = {0};
		RAND_bytes (buf, 32);
		ReduceScalar64 (buf, priv);
		OPENSSL_cleanse (buf, sizeof (buf));
	}

	// Computes A + alpha * B, which needs no private key. The seed must be 64 bytes, since it is
	// reduced mod l to obtain alpha.
	void Ed25519::BlindPublicKey (const uint8_t * pub, const uint8_t * seed, uint8_t * blinded) const
	{
		uint8_t alpha[32];
		ReduceScalar64 (seed, alpha);
		EncodePublicKey (Sum (DecodePublicKey (pub), MulB (alpha)), blinded);
		OPENSSL_cleanse (alpha, sizeof (alpha));
	}

	void Ed25519::BlindPrivateKey (const uint8_t * priv, const uint8_t * seed,
		uint8_t * blindedPriv, uint8_t * blindedPub) const
	{
		uint8_t alpha[32];
		ReduceScalar64 (seed, alpha);
		// Since (a + alpha) * B = A + alpha * B, the same seed leads BlindPublicKey to the
		// matching public key. The sum is reduced mod l and loses any clamping, so it is a plain
		// scalar of the kind SignRedDSA takes.
		ScalarAdd (priv, alpha, blindedPriv);
		GeneratePublicKey (blindedPriv, blindedPub);
		OPENSSL_cleanse (alpha, sizeof (alpha));
	}

	const Ed25519 * GetEd25519 ()
	{
		// The first call builds the table with 4096 point operations. C++ guarantees that
		// concurrent first callers wait for that one construction; the object belongs to this
		// function and must not be deleted.
		static const Ed25519 instance;
		return &instance;
	}
}
}
