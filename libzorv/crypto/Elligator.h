#ifndef ZORV_ELLIGATOR_H__
#define ZORV_ELLIGATOR_H__

// The Elligator 2 map for Curve25519 (v^2 = u^3 + 486662 u^2 + u over 2^255 - 19): an X25519
// public key u becomes a 32-byte representative that looks like random bytes, and back.
// About half of all keys have no representative.

#include <cstdint>
#include "crypto/Field25519.h"

namespace i2p
{
namespace crypto
{
	class Elligator2
	{
		public:

			Elligator2 ();

			// false when the key has no representative; with useRandom a random byte picks one
			// of the two roots and fills the two top bits, else the tweak picks (0: u / 2w)
			bool Encode (const uint8_t * key, uint8_t * encoded, int tweak = 0, bool useRandom = true) const;
			// false when the representative (top two bits ignored) exceeds (p - 1) / 2
			bool Decode (const uint8_t * encoded, uint8_t * key) const;

		private:

			// Legendre symbol as a field element: 0, 1 or p - 1
			Fe25519 Chi (const Fe25519& a) const;
			// the root in [0, (p - 1) / 2] of a square
			Fe25519 Sqrt (const Fe25519& a) const;
			static uint64_t IsUpperHalf (const Fe25519& a); // a > (p - 1) / 2

		private:

			Fe25519 m_A, m_MinusA, m_SqrtMinusOne, m_NonSquare, m_HalfOne;
	};

	const Elligator2 * GetElligator ();
}
}

#endif
