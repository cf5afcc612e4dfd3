# Unity batches of the project's own, in place of CMake's UNITY_BUILD.
#
# CMake's batches include each file by its absolute path, so a clone of the
# tree in another folder writes different batches and ccache finds none of
# what the first clone compiled. These batches include each file by its path
# relative to the batch, the same in every clone (a build tree is always
# build/<preset> inside it): with the compiler's own paths made relative by
# CCACHE_BASEDIR, another clone's build hits the cache.
#
# Files marked SKIP_UNITY_BUILD_INCLUSION keep compiling on their own; the
# batched files stay in the target as headers, so editors still see them and
# a change to one recompiles its batch (the batch's dependency file names it).
function(relay_unity_batches target batch_size)
  if(NOT RELAY_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batch_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.unity")
  set(batched "")
  set(batch_files "")
  set(content "")
  set(count 0)
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    get_source_file_property(skip "${source}" SKIP_UNITY_BUILD_INCLUSION)
    if(NOT path MATCHES "\\.cpp$" OR skip)
      continue()
    endif()
    file(RELATIVE_PATH relative "${batch_dir}" "${path}")
    string(APPEND content "#include \"${relative}\"\n")
    list(APPEND batched "${source}")
    math(EXPR count "${count} + 1")
    math(EXPR full "${count} % ${batch_size}")
    if(full EQUAL 0)
      _relay_write_batch("${batch_dir}" "${content}" batch_files)
      set(content "")
    endif()
  endforeach()
  if(NOT content STREQUAL "")
    _relay_write_batch("${batch_dir}" "${content}" batch_files)
  endif()
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes every included file for a header that other units may include
    # too, and warns of a type from a file's anonymous namespace inside
    # another type (a coroutine's frame). A batch includes each file once.
    set_source_files_properties(${batch_files} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  target_sources(${target} PRIVATE ${batch_files})
endfunction()

# Writes the next batch of `batch_dir` (only when its text changed, so that
# a configure run recompiles nothing that stayed the same) and appends its
# path to the list named `files_var`.
function(_relay_write_batch batch_dir content files_var)
  list(LENGTH ${files_var} index)
  set(file "${batch_dir}/unity_${index}.cpp")
  file(CONFIGURE OUTPUT "${file}" CONTENT "/* written by cmake/UnityBatches.cmake */\n${content}" @ONLY)
  set(${files_var} ${${files_var}} "${file}" PARENT_SCOPE)
endfunction()
