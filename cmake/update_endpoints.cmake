# Which update feed addresses a build may carry: those the program fetches from
# (src/update/address_policy.cpp), https anywhere and plain http only to this machine's
# loopback (so that a feed can be tried before it is published), with the path ending
# in /latest.json. Sets `result` to TRUE or FALSE.
function(koru_update_endpoint_allowed url result)
  if(url MATCHES "^https://[^\"\\ ]+/latest\\.json$"
     OR url MATCHES "^http://(localhost|127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])(:[0-9]+)?/([^\"\\ ]*/)?latest\\.json$")
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
