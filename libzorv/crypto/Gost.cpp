/*
 * Signs and verifies on GOST R 34.10 curves through OpenSSL's big numbers and points, and computes
 * the GOST R 34.11-2012 hash from its own tables. GetGOSTR3410Curve builds a curve on first use
 * and keeps ownership of it. Sign draws nonces and passes them to SignWithNonce, which gets its
 * point from MulP; Verify rebuilds that point from public values. The hash is independent of the
 * curves: both entry points run GOSTR3411_2012, which feeds blocks from the end of the message to
 * Compress while it keeps a bit count and a block sum for two closing compressions.
 */
#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include "util/Log.h"
#include "crypto/Gost.h"

namespace i2p
{
namespace crypto
{
namespace
{
	struct BNCtxDeleter { void operator() (BN_CTX * c) const { BN_CTX_free (c); } };
	struct ECPointDeleter { void operator() (EC_POINT * p) const { EC_POINT_free (p); } };
	typedef std::unique_ptr<BN_CTX, BNCtxDeleter> BNCtxPtr;
	typedef std::unique_ptr<EC_POINT, ECPointDeleter> ECPointPtr;

	// frame of temporary numbers taken from a context and released on every path
	struct BNFrame
	{
		BN_CTX * ctx;
		// A frame must end before its context is freed. Locals are destroyed in reverse order, so
		// declare the BNFrame after the BNCtxPtr it uses.
		explicit BNFrame (BN_CTX * c): ctx (c) { BN_CTX_start (ctx); }
		~BNFrame () { BN_CTX_end (ctx); }
		BIGNUM * Get () { return BN_CTX_get (ctx); }
	};
}

	// The key length follows the order q: 64 hex digits of q give 32 bytes, 128 give 64. The
	// numbers passed in stay with the caller, as q is duplicated and the group makes its own
	// copies.
	GOSTR3410Curve::GOSTR3410Curve (const BIGNUM * a, const BIGNUM * b, const BIGNUM * p, const BIGNUM * q,
		const BIGNUM * x, const BIGNUM * y):
		m_Group (nullptr), m_Q (BN_dup (q)), m_KeyLen (size_t (BN_num_bytes (q)))
	{
		BNCtxPtr ctx (BN_CTX_new ());
		// OpenSSL wants p first, while this constructor takes a and b before p.
		m_Group = EC_GROUP_new_curve_GFp (p, a, b, ctx.get ());
		if (!m_Group) return;
		ECPointPtr G (EC_POINT_new (m_Group));
		BIGNUM * one = BN_new ();
		BN_one (one);
		// a cofactor lets the library take its constant-time ladder for n x G
		if (!G || !EC_POINT_set_affine_coordinates (m_Group, G.get (), x, y, ctx.get ()) ||
			!EC_GROUP_set_generator (m_Group, G.get (), q, one))
		{
			LogPrint (eLogError, "GOST: Can't set up the curve");
			// A half-built group is dropped, so a null m_Group is the one sign of a failed setup;
			// the other methods test it before they touch the curve.
			EC_GROUP_free (m_Group);
			m_Group = nullptr;
		}
		BN_free (one);
	}

	GOSTR3410Curve::~GOSTR3410Curve ()
	{
		EC_GROUP_free (m_Group);
		BN_free (m_Q);
	}

	EC_POINT * GOSTR3410Curve::MulP (const BIGNUM * n) const
	{
		if (!m_Group) return nullptr;
		BNCtxPtr ctx (BN_CTX_new ());
		EC_POINT * p = EC_POINT_new (m_Group);
		// The scalar is copied because the constant-time flag can't be set on a const argument,
		// and the copy is wiped when it is freed.
		BIGNUM * k = BN_dup (n);
		BN_set_flags (k, BN_FLG_CONSTTIME);
		// The scalar stands in the generator's place and the other point and its factor are null,
		// so the result is k x G alone.
		if (!EC_POINT_mul (m_Group, p, k, nullptr, nullptr, ctx.get ()))
		{
			EC_POINT_free (p);
			p = nullptr;
		}
		BN_clear_free (k);
		return p;
	}

	// Also false for the point at infinity, which has no affine coordinates.
	bool GOSTR3410Curve::GetXY (const EC_POINT * p, BIGNUM * x, BIGNUM * y) const
	{
		if (!m_Group || !p) return false;
		return EC_POINT_get_affine_coordinates (m_Group, p, x, y, nullptr) == 1;
	}

	EC_POINT * GOSTR3410Curve::CreatePoint (const BIGNUM * x, const BIGNUM * y) const
	{
		if (!m_Group) return nullptr;
		EC_POINT * p = EC_POINT_new (m_Group);
		// The library itself checks the curve equation here, so a failure covers coordinates that
		// don't belong to the curve. On success the caller owns the point.
		if (!EC_POINT_set_affine_coordinates (m_Group, p, x, y, nullptr))
		{
			EC_POINT_free (p);
			return nullptr;
		}
		return p;
	}

	// r and s are written along the way, so after a false return they may hold values that are no
	// signature. Sign relies on false to try another nonce.
	bool GOSTR3410Curve::SignWithNonce (const BIGNUM * priv, const BIGNUM * digest, const BIGNUM * k,
		BIGNUM * r, BIGNUM * s) const
	{
		if (!m_Group) return false;
		BNCtxPtr ctx (BN_CTX_new ());
		BNFrame f (ctx.get ());
		BIGNUM * e = f.Get (), * d = f.Get (), * kk = f.Get (), * t1 = f.Get (), * t2 = f.Get (), * x = f.Get ();
		if (!t2 || !BN_copy (d, priv) || !BN_copy (kk, k)) return false;
		BN_set_flags (d, BN_FLG_CONSTTIME);
		BN_set_flags (kk, BN_FLG_CONSTTIME);
		BN_set_flags (t1, BN_FLG_CONSTTIME);
		BN_set_flags (t2, BN_FLG_CONSTTIME);
		// e := digest mod q, and 1 when that is 0
		if (!BN_nnmod (e, digest, m_Q, ctx.get ())) return false;
		// With e = 0 the result would shrink to s = r d, which gives away d, and Verify could not
		// invert e. Verify must make the same replacement or such signatures would not match.
		if (BN_is_zero (e)) BN_one (e);
		ECPointPtr C (MulP (kk));
		// Only x enters the signature, so y is not requested.
		if (!C || !EC_POINT_get_affine_coordinates (m_Group, C.get (), x, nullptr, ctx.get ())) return false;
		// x is a number mod p and can exceed q, hence the reduction. r = 0 would remove the
		// private key from s, so this nonce is refused.
		if (!BN_nnmod (r, x, m_Q, ctx.get ()) || BN_is_zero (r)) return false;
		// s := (r d + k e) mod q
		if (!BN_mod_mul (t1, r, d, m_Q, ctx.get ()) || !BN_mod_mul (t2, kk, e, m_Q, ctx.get ()) ||
			!BN_mod_add (s, t1, t2, m_Q, ctx.get ()))
			return false;
		BN_clear (d); BN_clear (kk); BN_clear (t1); BN_clear (t2);
		return !BN_is_zero (s);
	}

	bool GOSTR3410Curve::Sign (const BIGNUM * priv, const BIGNUM * digest, BIGNUM * r, BIGNUM * s) const
	{
		if (!m_Group) return false;
		BIGNUM * k = BN_new ();
		BN_set_flags (k, BN_FLG_CONSTTIME);
		bool ok = false;
		// a nonce that gives r = 0 or s = 0 is replaced by a new one
		for (int attempt = 0; attempt < 64 && !ok; attempt++)
		{
			// The range is [0, q), so 0 can come up and is skipped below, at the cost of one
			// attempt. A failing random generator ends the loop at once, since repeating would not
			// help.
			if (!BN_priv_rand_range (k, m_Q)) break;
			if (BN_is_zero (k)) continue;
			// False can mean an unlucky nonce or a library error; the two are not told apart, and
			// the limit of 64 attempts keeps a lasting error from looping forever.
			ok = SignWithNonce (priv, digest, k, r, s);
		}
		BN_clear_free (k);
		if (!ok) LogPrint (eLogError, "GOST: Signing failed");
		return ok;
	}

	bool GOSTR3410Curve::Verify (const EC_POINT * pub, const BIGNUM * digest, const BIGNUM * r, const BIGNUM * s) const
	{
		if (!m_Group || !pub) return false;
		// r and s must lie in [1, q - 1]
		if (BN_is_zero (r) || BN_is_negative (r) || BN_cmp (r, m_Q) >= 0 ||
			BN_is_zero (s) || BN_is_negative (s) || BN_cmp (s, m_Q) >= 0)
			return false;
		BNCtxPtr ctx (BN_CTX_new ());
		BNFrame f (ctx.get ());
		BIGNUM * e = f.Get (), * v = f.Get (), * z1 = f.Get (), * z2 = f.Get (), * x = f.Get (), * R = f.Get ();
		// Once BN_CTX_get fails, later calls in the same frame fail too, so testing R, the last
		// one taken, covers all six numbers.
		if (!R || !BN_nnmod (e, digest, m_Q, ctx.get ())) return false;
		if (BN_is_zero (e)) BN_one (e);
		// e is in [1, q - 1] here and q is prime, so the inverse exists.
		if (!BN_mod_inverse (v, e, m_Q, ctx.get ())) return false;
		// From s = r d + k e follows k = s / e - r / e * d, so z1 = s / e and z2 = -r / e. With q
		// = 11, d = 3, e = 5, k = 4 and r = 2, s is 26 mod 11 = 4. Then v = 9, z1 = 36 mod 11 = 3,
		// z2 = 9 * 9 mod 11 = 4, and z1 + z2 d = 15 mod 11 = 4, the nonce again.
		if (!BN_mod_mul (z1, s, v, m_Q, ctx.get ()) || !BN_sub (z2, m_Q, r) ||
			!BN_mod_mul (z2, z2, v, m_Q, ctx.get ()))
			return false;
		ECPointPtr C (EC_POINT_new (m_Group));
		// Computes z1 x G + z2 x pub, which for a valid signature is the signer's point k x G.
		// Infinity is ruled out before x is read.
		if (!C || !EC_POINT_mul (m_Group, C.get (), z1, pub, z2, ctx.get ()) ||
			EC_POINT_is_at_infinity (m_Group, C.get ()) ||
			!EC_POINT_get_affine_coordinates (m_Group, C.get (), x, nullptr, ctx.get ()) ||
			!BN_nnmod (R, x, m_Q, ctx.get ()))
			return false;
		return BN_cmp (R, r) == 0;
	}

namespace
{
	// Hexadecimal, most significant digit first. The table below fills these by position, so the
	// order of the fields matters.
	struct GOSTParams
	{
		const char * p, * a, * b, * q, * x, * y;
	};

	// Indexed by GOSTR3410ParamSet, so the entries must keep the order of the enum. In both sets a
	// equals p - 3, as the endings FD97 and FD94, FDC7 and FDC4 show.
	const GOSTParams kParams[eGOSTR3410NumParamSets] = {
		{ // id-GostR3410-2001-CryptoPro-A-ParamSet
			"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
			"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94",
			"A6",
			"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893",
			"1",
			"8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14" },
		{ // id-tc26-gost-3410-12-512-paramSetA
			"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
			"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
			"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
			"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC4",
			"E8C2505DEDFC86DDC1BD0B2B6667F1DA34B82574761CB0E879BD081CFD0B6265"
			"EE3CB090F30D27614CB4574010DA90DD862EF9D4EBEE4761503190785A71C760",
			"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
			"27E69532F48D89116FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275",
			"3",
			"7503CFE87A836AE3A61B8816E25450E6CE5E1C93ACF1ABC1778064FDCBEFA921"
			"DF1626BE4FD036E93D75E6A50E3A41E98028FE5FC235F5B889A589CB5215F2A4" },
	};

	std::unique_ptr<GOSTR3410Curve> CreateGOSTR3410Curve (const GOSTParams& params)
	{
		// Null pointers make BN_hex2bn allocate the numbers; they are freed below, once the curve
		// holds its own copies.
		BIGNUM * p = nullptr, * a = nullptr, * b = nullptr, * q = nullptr, * x = nullptr, * y = nullptr;
		BN_hex2bn (&p, params.p); BN_hex2bn (&a, params.a); BN_hex2bn (&b, params.b);
		BN_hex2bn (&q, params.q); BN_hex2bn (&x, params.x); BN_hex2bn (&y, params.y);
		auto curve = std::make_unique<GOSTR3410Curve> (a, b, p, q, x, y);
		if (curve->GetGroup ())
			EC_GROUP_set_curve_name (const_cast<EC_GROUP *>(curve->GetGroup ()), NID_id_GostR3410_2001);
		BN_free (p); BN_free (a); BN_free (b); BN_free (q); BN_free (x); BN_free (y);
		return curve;
	}
}

	const GOSTR3410Curve * GetGOSTR3410Curve (GOSTR3410ParamSet paramSet)
	{
		static std::once_flag once[eGOSTR3410NumParamSets];
		static std::unique_ptr<GOSTR3410Curve> curves[eGOSTR3410NumParamSets];
		// The count of sets is itself a value of the enum, so it has to be turned away before it
		// indexes the arrays.
		if (paramSet < 0 || paramSet >= eGOSTR3410NumParamSets) return nullptr;
		// Threads that ask for the same set at once wait for a single build, and different sets
		// don't block each other. A build whose group failed is kept and not retried: callers then
		// get a non-null curve whose GetGroup is null and whose operations fail.
		std::call_once (once[paramSet], [paramSet] { curves[paramSet] = CreateGOSTR3410Curve (kParams[paramSet]); });
		return curves[paramSet].get ();
	}

	// GOST R 34.11-2012. Internally a 512-bit value is eight 64-bit words, least significant
	// first, which is the standard's little-endian view; the entry points reverse the byte order
	// of message and digest, so that both read as the standard's printed numbers.
namespace
{
	// the substitution Pi of the standard
	const uint8_t kPi[256] = {
		0xfc, 0xee, 0xdd, 0x11, 0xcf, 0x6e, 0x31, 0x16, 0xfb, 0xc4, 0xfa, 0xda, 0x23, 0xc5, 0x04, 0x4d,
		0xe9, 0x77, 0xf0, 0xdb, 0x93, 0x2e, 0x99, 0xba, 0x17, 0x36, 0xf1, 0xbb, 0x14, 0xcd, 0x5f, 0xc1,
		0xf9, 0x18, 0x65, 0x5a, 0xe2, 0x5c, 0xef, 0x21, 0x81, 0x1c, 0x3c, 0x42, 0x8b, 0x01, 0x8e, 0x4f,
		0x05, 0x84, 0x02, 0xae, 0xe3, 0x6a, 0x8f, 0xa0, 0x06, 0x0b, 0xed, 0x98, 0x7f, 0xd4, 0xd3, 0x1f,
		0xeb, 0x34, 0x2c, 0x51, 0xea, 0xc8, 0x48, 0xab, 0xf2, 0x2a, 0x68, 0xa2, 0xfd, 0x3a, 0xce, 0xcc,
		0xb5, 0x70, 0x0e, 0x56, 0x08, 0x0c, 0x76, 0x12, 0xbf, 0x72, 0x13, 0x47, 0x9c, 0xb7, 0x5d, 0x87,
		0x15, 0xa1, 0x96, 0x29, 0x10, 0x7b, 0x9a, 0xc7, 0xf3, 0x91, 0x78, 0x6f, 0x9d, 0x9e, 0xb2, 0xb1,
		0x32, 0x75, 0x19, 0x3d, 0xff, 0x35, 0x8a, 0x7e, 0x6d, 0x54, 0xc6, 0x80, 0xc3, 0xbd, 0x0d, 0x57,
		0xdf, 0xf5, 0x24, 0xa9, 0x3e, 0xa8, 0x43, 0xc9, 0xd7, 0x79, 0xd6, 0xf6, 0x7c, 0x22, 0xb9, 0x03,
		0xe0, 0x0f, 0xec, 0xde, 0x7a, 0x94, 0xb0, 0xbc, 0xdc, 0xe8, 0x28, 0x50, 0x4e, 0x33, 0x0a, 0x4a,
		0xa7, 0x97, 0x60, 0x73, 0x1e, 0x00, 0x62, 0x44, 0x1a, 0xb8, 0x38, 0x82, 0x64, 0x9f, 0x26, 0x41,
		0xad, 0x45, 0x46, 0x92, 0x27, 0x5e, 0x55, 0x2f, 0x8c, 0xa3, 0xa5, 0x7d, 0x69, 0xd5, 0x95, 0x3b,
		0x07, 0x58, 0xb3, 0x40, 0x86, 0xac, 0x1d, 0xf7, 0x30, 0x37, 0x6b, 0xe4, 0x88, 0xd9, 0xe7, 0x89,
		0xe1, 0x1b, 0x83, 0x49, 0x4c, 0x3f, 0xf8, 0xfe, 0x8d, 0x53, 0xaa, 0x90, 0xca, 0xd8, 0x85, 0x61,
		0x20, 0x71, 0x67, 0xa4, 0x2d, 0x2b, 0x09, 0x5b, 0xcb, 0x9b, 0x25, 0xd0, 0xbe, 0xe5, 0x6c, 0x52,
		0x59, 0xa6, 0x74, 0xd2, 0xe6, 0xf4, 0xb4, 0xc0, 0xd1, 0x66, 0xaf, 0xc2, 0x39, 0x4b, 0x63, 0xb6,
	};

	// rows of the linear transformation l, A[0] first
	const uint64_t kA[64] = {
		0x8e20faa72ba0b470ULL, 0x47107ddd9b505a38ULL, 0xad08b0e0c3282d1cULL, 0xd8045870ef14980eULL,
		0x6c022c38f90a4c07ULL, 0x3601161cf205268dULL, 0x1b8e0b0e798c13c8ULL, 0x83478b07b2468764ULL,
		0xa011d380818e8f40ULL, 0x5086e740ce47c920ULL, 0x2843fd2067adea10ULL, 0x14aff010bdd87508ULL,
		0x0ad97808d06cb404ULL, 0x05e23c0468365a02ULL, 0x8c711e02341b2d01ULL, 0x46b60f011a83988eULL,
		0x90dab52a387ae76fULL, 0x486dd4151c3dfdb9ULL, 0x24b86a840e90f0d2ULL, 0x125c354207487869ULL,
		0x092e94218d243cbaULL, 0x8a174a9ec8121e5dULL, 0x4585254f64090fa0ULL, 0xaccc9ca9328a8950ULL,
		0x9d4df05d5f661451ULL, 0xc0a878a0a1330aa6ULL, 0x60543c50de970553ULL, 0x302a1e286fc58ca7ULL,
		0x18150f14b9ec46ddULL, 0x0c84890ad27623e0ULL, 0x0642ca05693b9f70ULL, 0x0321658cba93c138ULL,
		0x86275df09ce8aaa8ULL, 0x439da0784e745554ULL, 0xafc0503c273aa42aULL, 0xd960281e9d1d5215ULL,
		0xe230140fc0802984ULL, 0x71180a8960409a42ULL, 0xb60c05ca30204d21ULL, 0x5b068c651810a89eULL,
		0x456c34887a3805b9ULL, 0xac361a443d1c8cd2ULL, 0x561b0d22900e4669ULL, 0x2b838811480723baULL,
		0x9bcf4486248d9f5dULL, 0xc3e9224312c8c1a0ULL, 0xeffa11af0964ee50ULL, 0xf97d86d98a327728ULL,
		0xe4fa2054a80b329cULL, 0x727d102a548b194eULL, 0x39b008152acb8227ULL, 0x9258048415eb419dULL,
		0x492c024284fbaec0ULL, 0xaa16012142f35760ULL, 0x550b8e9e21f7a530ULL, 0xa48b474f9ef5dc18ULL,
		0x70a6a56e2440598eULL, 0x3853dc371220a247ULL, 0x1ca76e95091051adULL, 0x0edd37c48a08a6d8ULL,
		0x07e095624504536cULL, 0x8d70c431ac02a736ULL, 0xc83862965601dd1bULL, 0x641c314b2b8ee083ULL,
	};

	// round constants C1..C12, each a 512-bit number as eight 64-bit words, least significant first
	const uint64_t kC[12][8] = {
		{ 0xdd806559f2a64507ULL, 0x05767436cc744d23ULL, 0xa2422a08a460d315ULL, 0x4b7ce09192676901ULL,
		  0x714eb88d7585c4fcULL, 0x2f6a76432e45d016ULL, 0xebcb2f81c0657c1fULL, 0xb1085bda1ecadae9ULL },
		{ 0xe679047021b19bb7ULL, 0x55dda21bd7cbcd56ULL, 0x5cb561c2db0aa7caULL, 0x9ab5176b12d69958ULL,
		  0x61d55e0f16b50131ULL, 0xf3feea720a232b98ULL, 0x4fe39d460f70b5d7ULL, 0x6fa3b58aa99d2f1aULL },
		{ 0x991e96f50aba0ab2ULL, 0xc2b6f443867adb31ULL, 0xc1c93a376062db09ULL, 0xd3e20fe490359eb1ULL,
		  0xf2ea7514b1297b7bULL, 0x06f15e5f529c1f8bULL, 0x0a39fc286a3d8435ULL, 0xf574dcac2bce2fc7ULL },
		{ 0x220cbebc84e3d12eULL, 0x3453eaa193e837f1ULL, 0xd8b71333935203beULL, 0xa9d72c82ed03d675ULL,
		  0x9d721cad685e353fULL, 0x488e857e335c3c7dULL, 0xf948e1a05d71e4ddULL, 0xef1fdfb3e81566d2ULL },
		{ 0x601758fd7c6cfe57ULL, 0x7a56a27ea9ea63f5ULL, 0xdfff00b723271a16ULL, 0xbfcd1747253af5a3ULL,
		  0x359e35d7800fffbdULL, 0x7f151c1f1686104aULL, 0x9a3f410c6ca92363ULL, 0x4bea6bacad474799ULL },
		{ 0xfa68407a46647d6eULL, 0xbf71c57236904f35ULL, 0x0af21f66c2bec6b6ULL, 0xcffaa6b71c9ab7b4ULL,
		  0x187f9ab49af08ec6ULL, 0x2d66c4f95142a46cULL, 0x6fa4c33b7a3039c0ULL, 0xae4faeae1d3ad3d9ULL },
		{ 0x8886564d3a14d493ULL, 0x3517454ca23c4af3ULL, 0x06476983284a0504ULL, 0x0992abc52d822c37ULL,
		  0xd3473e33197a93c9ULL, 0x399ec6c7e6bf87c9ULL, 0x51ac86febf240954ULL, 0xf4c70e16eeaac5ecULL },
		{ 0xa47f0dd4bf02e71eULL, 0x36acc2355951a8d9ULL, 0x69d18d2bd1a5c42fULL, 0xf4892bcb929b0690ULL,
		  0x89b4443b4ddbc49aULL, 0x4eb7f8719c36de1eULL, 0x03e7aa020c6e4141ULL, 0x9b1f5b424d93c9a7ULL },
		{ 0x7261445183235adbULL, 0x0e38dc92cb1f2a60ULL, 0x7b2b8a9aa6079c54ULL, 0x800a440bdbb2ceb1ULL,
		  0x3cd955b7e00d0984ULL, 0x3a7d3a1b25894224ULL, 0x944c9ad8ec165fdeULL, 0x378f5a541631229bULL },
		{ 0x74b4c7fb98459cedULL, 0x3698fad1153bb6c3ULL, 0x7a1e6c303b7652f4ULL, 0x9fe76702af69334bULL,
		  0x1fffe18a1b336103ULL, 0x8941e71cff8a78dbULL, 0x382ae548b2e4f3f3ULL, 0xabbedea680056f52ULL },
		{ 0x6bcaa4cd81f32d1bULL, 0xdea2594ac06fd85dULL, 0xefbacd1d7d476e98ULL, 0x8a1d71efea48b9caULL,
		  0x2001802114846679ULL, 0xd8fa6bbbebab0761ULL, 0x3002c6cd635afe94ULL, 0x7bcd9ed0efc889fbULL },
		{ 0x48bc924af11bd720ULL, 0xfaf417d5d9b21b99ULL, 0xe71da4aa88e12852ULL, 0x5d80ef9d1891cc86ULL,
		  0xf82012d430219f9bULL, 0xcda43c32bcdf1d77ULL, 0xd21380b00449b17aULL, 0x378ee767f11631baULL },
	};

	struct U512
	{
		uint64_t w[8];
	};

	// LPS folded into eight tables: T[j][b] is l applied to the word that holds Pi[b] in byte j
	struct LPSTables
	{
		// 8 tables of 256 words, 16 KiB in all. This works because l is linear over XOR: the image
		// of a word is the XOR of the images of its eight bytes.
		uint64_t t[8][256];
		LPSTables ()
		{
			for (int j = 0; j < 8; j++)
				for (int b = 0; b < 256; b++)
				{
					uint64_t v = 0;
					// Row A[0] belongs to the most significant bit, so the index counts down: bit
					// 0 of byte 0 takes kA[63], bit 7 of byte 7 takes kA[0].
					for (int k = 0; k < 8; k++)
						if ((kPi[b] >> k) & 1) v ^= kA[63 - (8 * j + k)];
					t[j][b] = v;
				}
		}
	};

	const LPSTables& GetLPSTables ()
	{
		// Built on the first call; initialization of a local static is thread-safe, and afterwards
		// the tables are only read.
		static const LPSTables tables;
		return tables;
	}

	inline U512 Xor (const U512& a, const U512& b)
	{
		U512 r;
		for (int i = 0; i < 8; i++) r.w[i] = a.w[i] ^ b.w[i];
		return r;
	}

	// S (bytes through Pi), P (byte transposition) and L (the matrix A on each word)
	inline U512 LPS (const U512& x, const LPSTables& T)
	{
		U512 r;
		for (int i = 0; i < 8; i++)
		{
			uint64_t v = 0;
			// Taking byte i of each input word is the transposition: output word 0 is made of the
			// lowest bytes of w[0] to w[7]. The tables already contain S and L, so the XOR
			// finishes all three steps.
			for (int j = 0; j < 8; j++) v ^= T.t[j][(x.w[j] >> (8 * i)) & 0xFF];
			r.w[i] = v;
		}
		return r;
	}

	// g_N (h, m) = E (LPS (h ^ N), m) ^ h ^ m
	U512 Compress (const U512& h, const U512& N, const U512& m, const LPSTables& T)
	{
		// The first round key. Twelve more follow from it in the loop, one for each constant,
		// which makes 13 keys for 12 rounds.
		U512 K = LPS (Xor (h, N), T);
		U512 s = Xor (K, m);
		for (int i = 0; i < 12; i++)
		{
			// The state is transformed before the next key is mixed in, so the last round ends
			// with the XOR of the thirteenth key.
			s = LPS (s, T);
			U512 c;
			memcpy (c.w, kC[i], sizeof (c.w));
			K = LPS (Xor (K, c), T);
			s = Xor (s, K);
		}
		// Mixing h and m back in keeps the step from being undone by running the cipher backwards.
		return Xor (Xor (s, h), m);
	}

	// Addition mod 2^512: the carry out of the last word is dropped.
	void Add512 (U512& a, const U512& b)
	{
		uint64_t carry = 0;
		for (int i = 0; i < 8; i++)
		{
			uint64_t s = a.w[i] + carry;
			uint64_t c1 = s < carry;
			uint64_t r = s + b.w[i];
			uint64_t c2 = r < s;
			a.w[i] = r;
			// At most one of the two carries is set. If a.w[i] is all ones and carry is 1, s wraps
			// to 0, and 0 + b.w[i] can't wrap again.
			carry = c1 | c2;
		}
	}

	// 64 bytes of the standard's little-endian view
	U512 LoadBlock (const uint8_t * le)
	{
		U512 r;
		for (int i = 0; i < 8; i++)
		{
			uint64_t v = 0;
			for (int j = 7; j >= 0; j--) v = (v << 8) | le[8 * i + j];
			r.w[i] = v;
		}
		return r;
	}

	// h: 512-bit result of the standard's hash, iv the byte that fills the initial vector
	U512 GOSTR3411_2012 (const uint8_t * buf, size_t len, uint8_t iv)
	{
		const LPSTables& T = GetLPSTables ();
		// The braces set word 0 and zero the rest, so blockBits is the 512-bit number 512.
		U512 h, N = {{0}}, sigma = {{0}}, zero = {{0}}, blockBits = {{512}};
		memset (h.w, iv, sizeof (h.w));
		uint8_t le[64];
		size_t remaining = len;
		// the message's last bytes are its least significant ones and come first
		while (remaining >= 64)
		{
			// For 100 bytes this pass takes buf[99] down to buf[36], and the 36 bytes buf[35] to
			// buf[0] are left for the final block.
			for (int i = 0; i < 64; i++) le[i] = buf[remaining - 1 - i];
			U512 m = LoadBlock (le);
			// N must still be the number of bits before this block, so it is raised only after the
			// compression.
			h = Compress (h, N, m, T);
			Add512 (N, blockBits);
			Add512 (sigma, m);
			remaining -= 64;
		}
		// the first bytes, completed by 0x01 and zeros above them
		memset (le, 0, sizeof (le));
		for (size_t i = 0; i < remaining; i++) le[i] = buf[remaining - 1 - i];
		// remaining is at most 63, so the marker always fits. If the length is a multiple of 64,
		// zero included, this block holds nothing but the padding.
		le[remaining] = 0x01;
		U512 m = LoadBlock (le);
		h = Compress (h, N, m, T);
		// Only message bits count, not the padding: for 100 bytes N ends as 512 + 36 * 8 = 800.
		// The sum sigma, by contrast, takes in the padded block as a whole.
		U512 bits = {{ uint64_t (remaining) * 8 }};
		Add512 (N, bits);
		Add512 (sigma, m);
		// The closing steps use 0 in place of N and take the length first, then the sum; swapping
		// them changes the digest.
		h = Compress (h, zero, N, T);
		h = Compress (h, zero, sigma, T);
		return h;
	}

	// words [from, 8) written most significant byte first
	void StoreBigEndian (const U512& h, int from, uint8_t * out)
	{
		// Writes 8 * (8 - from) bytes: 64 when from is 0, 32 when it is 4. The caller must provide
		// that much room.
		size_t k = 0;
		for (int i = 7; i >= from; i--)
			for (int j = 7; j >= 0; j--)
				out[k++] = uint8_t (h.w[i] >> (8 * j));
	}
}

	// Writes 64 bytes. The message is fully consumed before the first digest byte is stored, so
	// the two buffers may overlap.
	void GOSTR3411_2012_512 (const uint8_t * buf, size_t len, uint8_t * digest)
	{
		StoreBigEndian (GOSTR3411_2012 (buf, len, 0x00), 0, digest);
	}

	// Writes 32 bytes. The different initial vector means that this is not a shortened form of the
	// 512-bit digest.
	void GOSTR3411_2012_256 (const uint8_t * buf, size_t len, uint8_t * digest)
	{
		// the most significant half of the final state
		StoreBigEndian (GOSTR3411_2012 (buf, len, 0x01), 4, digest);
	}
}
}
