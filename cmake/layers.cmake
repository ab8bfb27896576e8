# The layers of the host side, enforced by the include path.
#
# Each folder is one library. tv_layer(TARGET FOLDER) gives the library an
# include directory of its own that holds only FOLDER's headers (each linked
# by name, so that a folder's subfolders stay outside it), and makes it the
# library's public include directory. A target therefore finds a header of
# another folder only when it links that folder's library, directly or
# through a library it links publicly: target_link_libraries names the
# arrows that may exist, and an include against them fails to compile
# ("No such file or directory"). tests/layers checks that it does.
function(tv_layer target folder)
  set(dir ${CMAKE_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/${folder})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  foreach(header ${headers})
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${header} ${dir}/${folder}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${dir})
endfunction()
