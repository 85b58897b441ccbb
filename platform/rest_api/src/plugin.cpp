/*
 * Gives the plugin's host a new factory, or null if allocation fails.
 */
#include "calm_nest/factory.h"
#include "rest_api_factory.h"

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  return new (std::nothrow) calm_nest::rest_api::RestApiFactory();
}
