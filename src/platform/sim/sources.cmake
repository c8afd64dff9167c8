# Simulated backends: in-process, scriptable by tests, persisted under <root>/sim.
set(dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(tessel_platform_light PRIVATE ${dir}/virtualclock.h ${dir}/virtualclock.cpp)
target_sources(tessel_platform PRIVATE
  ${dir}/simbackends.h ${dir}/simbackends.cpp
  ${dir}/simguidewindow.h ${dir}/simguidewindow.cpp
  ${dir}/simplatform.h
  ${dir}/simstore.h ${dir}/simstore.cpp
  ${dir}/simtunnels.h ${dir}/simtunnels.cpp)
