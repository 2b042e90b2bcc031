// The page in Debian's firefox-esr: the scenarios every engine runs
// (scenarios.mjs), through Firefox's adapter (drivers/firefox.mjs). Firefox
// has no save dialog for pages, so every output goes through the private
// storage and a download.
import { firefox_engine, skip_unless_firefox } from './drivers/firefox.mjs';
import { prepare_world, run_scenarios } from './scenarios.mjs';

skip_unless_firefox();
const world = await prepare_world();
run_scenarios(firefox_engine(world.scratch), world);
