#ifndef ORVIK_HTTP_GLOBAL_INIT_H_
#define ORVIK_HTTP_GLOBAL_INIT_H_

namespace orvik::http {

/// Initialises libcurl once per process (curl_global_init). Call it from
/// module initialisation, before the library starts any thread of its own;
/// every HTTP client calls it again as a safety net (later calls do nothing).
void global_init();

}  // namespace orvik::http

#endif  // ORVIK_HTTP_GLOBAL_INIT_H_
