#pragma once
// (written with the delivery work)
