# Module discovery. A directory holding __init__.py is a package; inside it,
# <mod>.cpp is the extension module <package>.<mod>, and a directory <mod>/
# without __init__.py whose .cpp files together form that one module.

# runpath: where the shared runtime lies, from the module's own folder
# (modules: the package folder, relative; test probes: the build tree's).
function(korvid_add_extension target modname dotted outdir runpath)
  Python_add_library(${target} MODULE WITH_SOABI ${ARGN})
  target_link_libraries(${target} PRIVATE korvid_runtime korvid_flags)
  target_compile_definitions(${target} PRIVATE KV_MODULE_NAME=${modname} KV_MODULE_PATH=${dotted})
  target_precompile_headers(${target} REUSE_FROM korvid_pch)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${modname}
    LIBRARY_OUTPUT_DIRECTORY "${outdir}"
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${runpath}")
endfunction()

function(korvid_add_package_tree root)
  file(GLOB_RECURSE inits CONFIGURE_DEPENDS RELATIVE "${root}" "${root}/*__init__.py")
  set(copied "")
  foreach(init IN LISTS inits)
    get_filename_component(pkgdir "${init}" DIRECTORY)
    set(src "${root}/${init}")
    set(dst "${KORVID_PYTHON_DIR}/korvid/${init}")
    add_custom_command(OUTPUT "${dst}" COMMAND ${CMAKE_COMMAND} -E copy "${src}" "${dst}"
                       DEPENDS "${src}" VERBATIM)
    list(APPEND copied "${dst}")
    install(FILES "${src}" DESTINATION "korvid/${pkgdir}")
  endforeach()
  add_custom_target(korvid_package_files ALL DEPENDS ${copied})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE "${root}" "${root}/*.cpp")
  set(seen "")
  foreach(rel IN LISTS sources)
    get_filename_component(dir "${rel}" DIRECTORY)
    # a family's common/ folder holds shared headers, never a module
    if(dir MATCHES "(^|/)common(/|$)")
      continue()
    endif()
    if(EXISTS "${root}/${dir}/__init__.py" OR dir STREQUAL "")
      get_filename_component(mod "${rel}" NAME_WE)
      set(pkg "${dir}")
      set(files "${root}/${rel}")
    else()
      # a module made of several files: the folder is the module
      get_filename_component(mod "${dir}" NAME)
      get_filename_component(pkg "${dir}" DIRECTORY)
      if("${dir}" IN_LIST seen)
        continue()
      endif()
      list(APPEND seen "${dir}")
      file(GLOB files CONFIGURE_DEPENDS "${root}/${dir}/*.cpp")
    endif()
    if(pkg STREQUAL "")
      set(dotted "korvid")
    else()
      string(REPLACE "/" "." dotted "korvid/${pkg}")
    endif()
    string(REPLACE "." "_" target "${dotted}_${mod}")
    string(REPLACE "." "/" instdir "${dotted}")
    # one ".." per package level below korvid/
    string(REGEX REPLACE "[^/]+" ".." up "${pkg}")
    if(pkg STREQUAL "")
      set(runpath "$ORIGIN")
    else()
      set(runpath "$ORIGIN/${up}")
    endif()
    korvid_add_extension(${target} ${mod} ${dotted}.${mod} "${KORVID_PYTHON_DIR}/${instdir}" "${runpath}" ${files})
    install(TARGETS ${target} LIBRARY DESTINATION "${instdir}")
  endforeach()
endfunction()

# Test-only modules: every folder under tests/ with .cpp files builds one module
# named <folder>_probe into the test tree; it is never installed.
function(korvid_add_test_modules root)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${root}/*.cpp")
  set(dirs "")
  foreach(src IN LISTS sources)
    get_filename_component(dir "${src}" DIRECTORY)
    list(APPEND dirs "${dir}")
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(dir IN LISTS dirs)
    get_filename_component(name "${dir}" NAME)
    file(GLOB files CONFIGURE_DEPENDS "${dir}/*.cpp")
    korvid_add_extension(test_${name}_probe ${name}_probe ${name}_probe "${KORVID_TESTS_DIR}"
                         "${KORVID_PYTHON_DIR}/korvid" ${files})
  endforeach()
endfunction()
