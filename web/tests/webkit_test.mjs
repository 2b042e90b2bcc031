// The page in WebKit, the engine of Safari: the scenarios every engine
// runs (scenarios.mjs), through WebKit's adapter (drivers/webkit.mjs). Run
// with no argument as Debian ships it, with no storage for pages; with
// MiniBrowser's --features=... to turn on the storage Safari has. Either
// way the page must take a download route, not refuse.
import { skip_unless_webkit, webkit_engine } from './drivers/webkit.mjs';
import { prepare_world, run_scenarios } from './scenarios.mjs';

skip_unless_webkit();
const world = await prepare_world();
run_scenarios(webkit_engine(world.scratch, process.argv.slice(2)), world);
