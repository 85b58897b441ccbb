/*
 * Exports the plug-in's entry point, which hands the host a factory that lists one object id and
 * builds an SQLite connection when asked for it.
 */
#include <exception>
#include <string>

#include "calm_nest/factory.h"
#include "calm_nest/log.h"
#include "sqlite_connection.h"
#include "sqlite_factory.h"

namespace calm_nest::sqlite {

std::vector<IFactory::ObjectInfo> SqLiteFactory::GetObjectsList() {
  return {{std::string(kSqLiteConnectionId)}};
}

std::shared_ptr<IObject> SqLiteFactory::CreateObject(std::string_view id) {
  try {
    return MakeObjectIf<SqLiteConnection>(id, kSqLiteConnectionId);
  } catch (const std::exception& e) {
    // An exception ends here and becomes a null pointer, like any other failure.
    CALM_LOG(kLogError, std::string("Failed: ") + e.what());
    return nullptr;
  }
}

}  // namespace calm_nest::sqlite

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  // Never deleted: the core keeps using it until the process ends.
  return new calm_nest::sqlite::SqLiteFactory();
}
