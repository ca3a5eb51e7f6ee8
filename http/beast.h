// SPDX-License-Identifier: GPL-3.0-or-later
// Beast's HTTP parsers, for the request reader and for the tests that read our responses back,
// and its table of status reasons, for the response head.
// GCC 12 with sanitizers sees Beast's optional content length as maybe uninitialized; it is not,
// so that one warning is silenced around these headers only. Headers only: nothing to share.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
