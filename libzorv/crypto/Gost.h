#ifndef ZORV_GOST_H__
#define ZORV_GOST_H__

// GOST R 34.10-2012 signatures on the two curves of I2P's signing types 9 and 10, and our own
// GOST R 34.11-2012 hash (RFC 6986). Keys, coordinates and signature halves are big-endian
// numbers of the curve's key length.

#include <cstddef>
#include <cstdint>
#include <openssl/bn.h>
#include <openssl/ec.h>

namespace i2p
{
namespace crypto
{
	enum GOSTR3410ParamSet
	{
		eGOSTR3410CryptoProA = 0, // id-GostR3410-2001-CryptoPro-A-ParamSet, 256 bits
		eGOSTR3410TC26A512 = 1,   // id-tc26-gost-3410-12-512-paramSetA, 512 bits
		eGOSTR3410NumParamSets
	};

	class GOSTR3410Curve
	{
		public:

			// curve y^2 = x^3 + a x + b over p with generator (x, y) of prime order q
			GOSTR3410Curve (const BIGNUM * a, const BIGNUM * b, const BIGNUM * p, const BIGNUM * q,
				const BIGNUM * x, const BIGNUM * y);
			~GOSTR3410Curve ();
			GOSTR3410Curve (const GOSTR3410Curve&) = delete;
			GOSTR3410Curve& operator= (const GOSTR3410Curve&) = delete;

			size_t GetKeyLen () const { return m_KeyLen; }
			const EC_GROUP * GetGroup () const { return m_Group; }
			const BIGNUM * GetOrder () const { return m_Q; }

			EC_POINT * MulP (const BIGNUM * n) const; // n x G in constant time; the caller frees it
			bool GetXY (const EC_POINT * p, BIGNUM * x, BIGNUM * y) const;
			EC_POINT * CreatePoint (const BIGNUM * x, const BIGNUM * y) const; // null when not on the curve

			// digest e is the hash as a big-endian number; false only when the library fails
			bool Sign (const BIGNUM * priv, const BIGNUM * digest, BIGNUM * r, BIGNUM * s) const;
			// with a given nonce k in [1, q-1]; false when k gives r = 0 or s = 0
			bool SignWithNonce (const BIGNUM * priv, const BIGNUM * digest, const BIGNUM * k,
				BIGNUM * r, BIGNUM * s) const;
			bool Verify (const EC_POINT * pub, const BIGNUM * digest, const BIGNUM * r, const BIGNUM * s) const;

		private:

			EC_GROUP * m_Group;
			BIGNUM * m_Q;
			size_t m_KeyLen;
	};

	// the curve of a parameter set, built once; null for an unknown index
	const GOSTR3410Curve * GetGOSTR3410Curve (GOSTR3410ParamSet paramSet);

	// message and digest in the byte order the standard's examples are printed in
	void GOSTR3411_2012_256 (const uint8_t * buf, size_t len, uint8_t * digest);
	void GOSTR3411_2012_512 (const uint8_t * buf, size_t len, uint8_t * digest);
}
}

#endif
