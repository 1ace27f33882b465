#ifndef ZORV_TESTS_CRYPTO_TEST_UTIL_H__
#define ZORV_TESTS_CRYPTO_TEST_UTIL_H__

// Hex helpers shared by the signature, Ed25519, Elligator and GOST tests.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>
#include <gtest/gtest.h>
#include "Log.h"

namespace zorv_test
{
	inline std::vector<uint8_t> FromHex (const std::string& hex)
	{
		std::vector<uint8_t> out;
		auto nibble = [](char c) -> int
		{
			if (c >= '0' && c <= '9') return c - '0';
			if (c >= 'a' && c <= 'f') return c - 'a' + 10;
			if (c >= 'A' && c <= 'F') return c - 'A' + 10;
			return -1;
		};
		int hi = -1;
		for (char c: hex)
		{
			int v = nibble (c);
			if (v < 0) continue; // spaces and line breaks
			if (hi < 0) hi = v;
			else { out.push_back (uint8_t ((hi << 4) | v)); hi = -1; }
		}
		return out;
	}

	inline std::string ToHex (const uint8_t * buf, size_t len)
	{
		static const char digits[] = "0123456789abcdef";
		std::string s;
		for (size_t i = 0; i < len; i++) { s += digits[buf[i] >> 4]; s += digits[buf[i] & 15]; }
		return s;
	}

	inline std::string ToHex (const std::vector<uint8_t>& v) { return ToHex (v.data (), v.size ()); }

	// lower-case hex with separators removed, for comparing with a printed value
	inline std::string NormHex (const std::string& hex) { return ToHex (FromHex (hex)); }

	// Runs fn with the log writer writing to a temporary file and returns what was written.
	inline std::string CaptureLog (const std::function<void ()>& fn)
	{
		auto& w = i2p::log::GetLogWriter ();
		std::string path = testing::TempDir () + "/zorv-crypto-log-" + std::to_string (::getpid ()) + ".log";
		std::remove (path.c_str ());
		w.SetLogLevelByName ("debug");
		w.UseFile (path);
		w.Start ();
		fn ();
		w.Stop ();
		std::ifstream f (path);
		std::stringstream ss;
		ss << f.rdbuf ();
		std::remove (path.c_str ());
		return ss.str ();
	}
}

#endif
