# VELMO_SANITIZE: a build with sanitizers, named as -fsanitize takes them, for example
#   cmake -DVELMO_SANITIZE=address,undefined ...
# (gcc or clang). Every finding stops the program: a test that meets one fails.
set(VELMO_SANITIZE "" CACHE STRING "Sanitizers to build with (-fsanitize=), e.g. address,undefined")

if(VELMO_SANITIZE)
  add_compile_options(-fsanitize=${VELMO_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VELMO_SANITIZE})
endif()
