/* injected_library: a shared library of no use but its presence, preloaded into a signed client
   to stand for code injected into it. */
int certwarden_injected_marker = 1;
