// Ed25519 verification through our Verifier against the raw library call on the same key and
// messages (target ratio >= 0.9); also the own-arithmetic compat signer against library signing.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/Signature.h"

namespace
{
	const int kMessages = 64;
	const size_t kMessageLen = 1024;
	const int kRounds = 5;

	double Seconds (std::chrono::steady_clock::duration d)
	{
		return std::chrono::duration<double> (d).count ();
	}

	// Times each round of iterations calls as one block and returns the shortest round in seconds,
	// so callers divide by iterations to get the cost of one call. f receives the call index,
	// starting again at 0 in each round.
	template<typename F>
	double BestOf (int rounds, int iterations, F&& f)
	{
		double best = 1e30;
		for (int r = 0; r < rounds; r++)
		{
			auto start = std::chrono::steady_clock::now ();
			for (int i = 0; i < iterations; i++) f (i);
			double t = Seconds (std::chrono::steady_clock::now () - start);
			if (t < best) best = t;
		}
		return best;
	}
}

int main ()
{
	using namespace i2p::crypto;
	uint8_t priv[32], pub[32];
	CreateEDDSA25519RandomKeys (priv, pub);
	std::vector<std::vector<uint8_t> > msgs (kMessages, std::vector<uint8_t> (kMessageLen));
	std::vector<std::vector<uint8_t> > sigs (kMessages, std::vector<uint8_t> (64));
	EDDSA25519Signer signer (priv, pub);
	for (int i = 0; i < kMessages; i++)
	{
		RAND_bytes (msgs[i].data (), int (kMessageLen));
		signer.Sign (msgs[i].data (), kMessageLen, sigs[i].data ());
	}

	EDDSA25519Verifier verifier;
	verifier.SetPublicKey (pub);
	// Built once from the same raw key the verifier holds and kept outside the timed loops, so key
	// setup does not count against the library figure.
	EVP_PKEY * pkey = EVP_PKEY_new_raw_public_key (EVP_PKEY_ED25519, nullptr, pub, 32);
	int failures = 0;

	const int iterations = 2000;
	double tRaw = 0, tOurs = 0;
	// alternate the two measurements so that frequency changes hit both alike
	for (int round = 0; round < kRounds; round++)
	{
		// One round per call, because the enclosing loop does the repeating and keeps the minimum
		// itself.
		double raw = BestOf (1, iterations, [&](int i)
		{
			// 2000 iterations over 64 messages use each message 31 or 32 times.
			int k = i % kMessages;
			EVP_MD_CTX * ctx = EVP_MD_CTX_new ();
			// The digest type is null because Ed25519 hashes the message internally; the one-shot
			// call takes the whole message at once.
			if (EVP_DigestVerifyInit (ctx, nullptr, nullptr, nullptr, pkey) != 1 ||
				EVP_DigestVerify (ctx, sigs[k].data (), 64, msgs[k].data (), kMessageLen) != 1)
				failures++;
			EVP_MD_CTX_free (ctx);
		});
		double ours = BestOf (1, iterations, [&](int i)
		{
			int k = i % kMessages;
			if (!verifier.Verify (msgs[k].data (), kMessageLen, sigs[k].data ())) failures++;
		});
		// Round 0 replaces the initial 0, which no measured time could undercut.
		if (round == 0 || raw < tRaw) tRaw = raw;
		if (round == 0 || ours < tOurs) tOurs = ours;
	}
	printf ("Ed25519 verify, %zu-byte messages, %d verifications per round, best of %d\n",
		kMessageLen, iterations, kRounds);
	printf ("  raw EVP_DigestVerify: %.1f us/op\n", tRaw / iterations * 1e6);
	printf ("  EDDSA25519Verifier:   %.1f us/op\n", tOurs / iterations * 1e6);
	// Throughput is the inverse of time, so raw time goes on top: 100 us raw against 110 us ours
	// gives 0.909.
	printf ("  ratio (ours/raw throughput): %.3f (target >= 0.9)\n", tRaw / tOurs);

	// signing: library key object against our own group code with an expanded key
	EDDSA25519SignerCompat compat (priv, pub);
	uint8_t sig[64];
	const int signIterations = 300;
	double tLibSign = BestOf (kRounds, signIterations, [&](int i)
	{
		signer.Sign (msgs[i % kMessages].data (), kMessageLen, sig);
	});
	double tOwnSign = BestOf (kRounds, signIterations, [&](int i)
	{
		compat.Sign (msgs[i % kMessages].data (), kMessageLen, sig);
	});
	printf ("Ed25519 sign: library %.1f us/op, own arithmetic (compat signer) %.1f us/op, ratio %.3f\n",
		tLibSign / signIterations * 1e6, tOwnSign / signIterations * 1e6, tLibSign / tOwnSign);

	EVP_PKEY_free (pkey);
	// Counts failures from both verification paths over all rounds. Only these change the exit
	// status; a ratio below the target does not.
	if (failures)
	{
		printf ("verification failures: %d\n", failures);
		return 1;
	}
	return 0;
}
