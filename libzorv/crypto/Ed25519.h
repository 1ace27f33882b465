#ifndef ZORV_ED25519_H__
#define ZORV_ED25519_H__

// The router's own Ed25519 group code (RFC 8032) for what the crypto library does not offer:
// fixed-base multiplication with any scalar, RedDSA, signing with an expanded key, key
// expansion and key blinding. Field elements are fixed-width limbs and every operation on a
// private scalar runs in constant time (no branch or table index depends on it).

#include <cstddef>
#include <cstdint>
#include <vector>
#include "crypto/Field25519.h"

namespace i2p
{
namespace crypto
{
	const size_t EDDSA25519_PUBLIC_KEY_LENGTH = 32;
	const size_t EDDSA25519_SIGNATURE_LENGTH = 64;
	const size_t EDDSA25519_PRIVATE_KEY_LENGTH = 32;

	// extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z
	struct EDDSAPoint
	{
		Fe25519 x, y, z, t;
	};

	class Ed25519
	{
		public:

			Ed25519 ();

			static void ExpandPrivateKey (const uint8_t * seed, uint8_t * expandedKey);
			void GeneratePublicKey (const uint8_t * scalar, uint8_t * pub) const;
			EDDSAPoint DecodePublicKey (const uint8_t * buf) const;
			static void EncodePublicKey (const EDDSAPoint& p, uint8_t * buf);

			void Sign (const uint8_t * expandedPrivateKey, const uint8_t * publicKeyEncoded,
				const uint8_t * buf, size_t len, uint8_t * signature) const;
			void SignRedDSA (const uint8_t * privateKey, const uint8_t * publicKeyEncoded,
				const uint8_t * buf, size_t len, uint8_t * signature) const;
			static void CreateRedDSAPrivateKey (uint8_t * priv);

			void BlindPublicKey (const uint8_t * pub, const uint8_t * seed, uint8_t * blinded) const;
			void BlindPrivateKey (const uint8_t * priv, const uint8_t * seed,
				uint8_t * blindedPriv, uint8_t * blindedPub) const;

			// group operations
			EDDSAPoint MulB (const uint8_t * e) const; // e: 32 bytes little-endian, any value
			EDDSAPoint Mul (const EDDSAPoint& p, const uint8_t * e) const;
			EDDSAPoint Sum (const EDDSAPoint& p1, const EDDSAPoint& p2) const;
			EDDSAPoint Double (const EDDSAPoint& p) const;
			Fe25519 RecoverX (const Fe25519& y) const;
			bool IsOnCurve (const EDDSAPoint& p) const;
			static EDDSAPoint Neutral ();
			const EDDSAPoint& GetB () const { return m_B; }

			// scalars mod l, 32 bytes little-endian, constant time
			static void ReduceScalar64 (const uint8_t * in64, uint8_t * out32); // 64-byte number mod l
			static void ScalarMulAdd (const uint8_t * a, const uint8_t * b, const uint8_t * c,
				uint8_t * out); // (a*b + c) mod l
			static void ScalarAdd (const uint8_t * a, const uint8_t * b, uint8_t * out); // (a + b) mod l

		private:

			void SignWithNonce (const uint8_t * r, const uint8_t * scalar, const uint8_t * publicKeyEncoded,
				const uint8_t * buf, size_t len, uint8_t * signature) const;

		private:

			Fe25519 m_D, m_D2, m_I;
			EDDSAPoint m_B;
			std::vector<EDDSAPoint> m_BiPoints; // 32 x 128 entries k*256^i*B, then 256^32*B
	};

	const Ed25519 * GetEd25519 ();
}
}

#endif
